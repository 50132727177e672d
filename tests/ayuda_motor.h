// Helpers shared by the engine tests: a temporary working directory, RAII
// records and a readable copy of a response.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util.h"

namespace motor {

namespace fs = std::filesystem;

// Release takes two steps: util_borrar_res for what the record holds, then free() for the record's
// own block. unique_ptr skips the deleter when it holds null.
struct BorrarRes {
    void operator()(respuesta* r) const {
        util_borrar_res(r);
        free(r);
    }
};
using Res = std::unique_ptr<respuesta, BorrarRes>;

struct BorrarPet {
    void operator()(peticion* p) const {
        util_borrar_pet(p);
        free(p);
    }
};
using Pet = std::unique_ptr<peticion, BorrarPet>;

// A list needs no free() of its own afterwards: util_borrar releases the head node too.
struct BorrarLista {
    void operator()(clave_valor* l) const { util_borrar(l); }
};
using Lista = std::unique_ptr<clave_valor, BorrarLista>;

using Pares = std::vector<std::pair<std::string, std::string>>;

// An empty list is one node with a null key, so the walk stops at a null key as well as at the
// end. The texts are copied, and the result may outlive the list.
inline Pares pares(const clave_valor* l) {
    Pares out;
    for (; l != nullptr && l->clave != nullptr; l = l->siguiente) out.emplace_back(l->clave, l->valor);
    return out;
}

// The length comes from largo, not from a terminator, so zero bytes inside a body are kept. A null
// body and an empty one both give "".
inline std::string cuerpo(const respuesta* r) {
    return r->cuerpo ? std::string(static_cast<const char*>(r->cuerpo), static_cast<size_t>(r->largo)) : std::string();
}

// The temporary stream is closed at the end of its statement, so a load that follows finds the
// whole content.
inline void escribir(const fs::path& p, const std::string& contenido) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contenido;
}

inline std::string leer(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Each test runs in a fresh directory of its own, removed afterwards.
class EnDirTemporal : public ::testing::Test {
protected:
    void SetUp() override {
        anterior_ = fs::current_path();
        char plantilla[] = "/tmp/zodere4-motor-XXXXXX";
        // mkdtemp writes the chosen name over the X's, hence a local array and not a literal.
        ASSERT_NE(mkdtemp(plantilla), nullptr);
        dir_ = plantilla;
        fs::current_path(dir_);
    }
    void TearDown() override {
        // The directory is left before it is removed, and the error_code overload keeps a failed
        // removal from throwing.
        fs::current_path(anterior_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;

private:
    fs::path anterior_;
};

// A site in a temporary folder: the settings util_procesar needs, an empty
// MIME table and the not-found page.
class EnSitio : public EnDirTemporal {
protected:
    void SetUp() override {
        // The base goes first: noesta.html below is a relative path and must land in the new
        // directory.
        EnDirTemporal::SetUp();
        util_agregar(param_.get(), "server.pagina", "./index.html");
        util_agregar(param_.get(), "server.pagina.no.encontrada", "noesta.html");
        util_agregar(param_.get(), "server.cgi.extension", ".cgi");
        util_agregar(param_.get(), "server.directorio.cgi", "./cgi-bin");
        util_agregar(param_.get(), "server.puerto", "8080");
        escribir("noesta.html", "<p>no esta</p>");
    }
    Lista param_{util_nuevo()};
    Lista mime_{util_nuevo()};
};

}  // namespace motor
