/*
 * Checks how a settings file is turned into a list of keys and values, and what the reader prints
 * meanwhile. ConfFile does the common work: it writes the text to a temporary folder, reads it
 * with standard output captured, and releases the list, file and folder at the end. Most checks
 * then compare its list, newest setting first, or its trace. The memory and missing-file tests
 * call the reader directly, since they need control over the conditions of the call.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ayuda_motor.h"
#include "sin_memoria.h"
#include "util.h"

namespace {

using motor::Pares;
using motor::pares;

// Writes `content` to BASE.conf in a fresh folder and reads it back.
struct ConfFile {
    // Path without the suffix, since the reader adds ".conf" itself.
    std::string base;
    std::string trace;
    clave_valor* list = nullptr;

    explicit ConfFile(const std::string& content) {
        // Must be a writable array: mkdtemp replaces the X's in place.
        char dir[] = "/tmp/zodere4-conf-XXXXXX";
        base = std::string(mkdtemp(dir)) + "/server";
        FILE* f = fopen((base + ".conf").c_str(), "wb");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        testing::internal::CaptureStdout();
        list = ws_parametros_archivo(base.c_str());
        // Text still in the C library's buffer would otherwise miss the capture.
        fflush(stdout);
        trace = testing::internal::GetCapturedStdout();
    }
    ~ConfFile() {
        util_borrar(list);
        unlink((base + ".conf").c_str());
        // rmdir removes only an empty folder, so the file goes first.
        rmdir(base.substr(0, base.rfind('/')).c_str());
    }
};

struct Case {
    const char* name;
    std::string content;
    Pares want;  // newest first
};

// A key ends at the first run of blanks and '=', and later separators belong to the value: "e =
// f=g" gives "f=g". The 1500-byte line is read in pieces of 1023 characters, each treated as a
// line: the k's become one key, the v's with their LF another.
TEST(Configuracion, LineRules) {
    const Case cases[] = {
        {"equals", "server.puerto=80\n", {{"server.puerto", "80"}}},
        {"spaced equals", "server.puerto = 80\n", {{"server.puerto", "80"}}},
        {"blank separator", "server.puerto 80\n", {{"server.puerto", "80"}}},
        {"trailing blanks stay", "server.puerto = 80  \n", {{"server.puerto", "80  "}}},
        {"comment and inline hash", "# note\n  # indented\nkey = value # note\n", {{"key", "value # note"}}},
        {"separator runs", "a==b\nc = = d\ne = f=g\n=x\n", {{"", "x"}, {"e", "f=g"}, {"c", "d"}, {"a", "b"}}},
        {"key without separator keeps its line end", "flag\n", {{"flag\n", ""}}},
        {"CR LF key without separator", "flag\r\n", {{"flag\r\n", ""}}},
        {"CR LF value", "a = b\r\n", {{"a", "b"}}},
        {"tab does not end a key", "key\tvalue\n", {{"key\tvalue\n", ""}}},
        {"empty LF line ignored, CR LF and blank lines are settings", "\n\r\n   \n", {{"", ""}, {"", ""}}},
        {"last line without LF", "a = 1\nb = 2", {{"b", "2"}, {"a", "1"}}},
        {"single-character last line ignored", "a = 1\nb", {{"a", "1"}}},
        {"later line wins", "k = 1\nk = 2\n", {{"k", "2"}, {"k", "1"}}},
        {"long line in pieces", std::string(1023, 'k') + std::string(476, 'v') + "\n",
         {{std::string(476, 'v') + "\n", ""}, {std::string(1023, 'k'), ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfFile conf(c.content);
        ASSERT_NE(conf.list, nullptr);
        EXPECT_EQ(pares(conf.list), c.want);
    }
}

TEST(Configuracion, LaterLineWinsLookupAndTraceListsBoth) {
    ConfFile conf("server.pagina = ./a.html\nserver.pagina = ./b.html\n");
    EXPECT_STREQ(util_buscar(conf.list, "server.pagina"), "./b.html");
    EXPECT_EQ(conf.trace, "ws_parametros: inicio lectura configuracion [" + conf.base +
                              ".conf]...\nclave [server.pagina]=[./b.html]\nclave [server.pagina]=[./a.html]\n");
}

// Keys and values longer than a short text must not make a failing C++
// allocator throw out of the C interface.
TEST(Configuracion, ReadingWithoutMemoryThrowsNothing) {
    const std::string clave(40, 'k'), valor(600, 'v');
    ConfFile conf(clave + " = " + valor + "\n");
    clave_valor* l = nullptr;
    testing::internal::CaptureStdout();
    try {
        // Limited to this block, so the capture and the checks below can allocate again.
        SinMemoria sin;
        l = ws_parametros_archivo(conf.base.c_str());
    } catch (...) {
    }
    testing::internal::GetCapturedStdout();
    // A thrown exception is swallowed above and leaves l null, which fails here.
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(pares(l), (Pares{{clave, valor}}));
    util_borrar(l);
}

// A file without settings gives one node with a null key; a null list means that the file could
// not be read.
TEST(Configuracion, OnlyCommentsGiveAnEmptyList) {
    ConfFile conf("# a\n# b\n");
    ASSERT_NE(conf.list, nullptr);
    EXPECT_EQ(conf.list->clave, nullptr);
    EXPECT_NE(conf.trace.find("clave [(null)]=[(null)]\n"), std::string::npos);
}

TEST(Configuracion, MissingFileGivesNullAfterOneTraceLine) {
    testing::internal::CaptureStdout();
    clave_valor* l = ws_parametros_archivo("/nonexistent/zodere4");
    fflush(stdout);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ws_parametros: inicio lectura configuracion [/nonexistent/zodere4.conf]...\n");
    char* argv[] = {nullptr};
    EXPECT_EQ(ws_parametros(0, argv), nullptr);
}

}  // namespace
