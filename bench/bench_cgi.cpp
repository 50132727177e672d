// What a CGI GET through util_procesar costs next to starting the same
// program by hand (fork + exec, or posix_spawn) and reading its output.
// The argument is the host's resident memory in MiB, since fork copies the
// page tables of the whole host and a spawn does not.
//
//   bench_cgi [--benchmark_filter=...]     results go to standard error
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "util.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char kEsperado[] = "hola";

// Host memory of the given size, touched so that it is really mapped.
std::vector<char>& lastre(std::size_t mib) {
    static std::vector<char> v;
    std::vector<char>(mib << 20, 1).swap(v);  // also gives back a larger one
    return v;
}

std::string leer_todo(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

// The settings of a site whose CGI programs live in ./cgi-bin.
clave_valor* ajustes_cgi() {
    clave_valor* param = util_nuevo();
    util_agregar(param, "server.pagina", "./index.html");
    util_agregar(param, "server.cgi.extension", ".cgi");
    util_agregar(param, "server.directorio.cgi", "./cgi-bin");
    util_agregar(param, "server.puerto", "8080");
    return param;
}

void BM_ProcesarGet(benchmark::State& st) {
    lastre(static_cast<std::size_t>(st.range(0)));
    clave_valor* param = ajustes_cgi();
    clave_valor* mime = util_nuevo();
    const char texto[] = "GET /minimo.cgi?a=1 HTTP/1.1\r\nHost: x\r\n\r\n";
    for (auto _ : st) {
        peticion* pet = util_peticion(texto, param);
        respuesta* res = util_respuesta();
        util_procesar(-1, param, mime, pet, res);
        if (res->largo != 4 || std::memcmp(res->cuerpo, kEsperado, 4) != 0) st.SkipWithError("unexpected answer");
        util_borrar_pet(pet);
        util_borrar_res(res);
        free(pet);
        free(res);
    }
    util_borrar(param);
    util_borrar(mime);
}

// The same GET in the CGI/1.1 mode, with path info and a few headers: what
// the fuller environment and the search for the program add.
void BM_ProcesarGetEstandar(benchmark::State& st) {
    clave_valor* param = ajustes_cgi();
    util_agregar(param, "server.cgi.estandar", "si");
    util_agregar(param, "server.cgi.entorno.GIT_PROJECT_ROOT", "/srv/git");
    clave_valor* mime = util_nuevo();
    const char texto[] =
        "GET /minimo.cgi/repo.git/info/refs?a=1 HTTP/1.1\r\nHost: x\r\nUser-Agent: bench/1.0\r\n"
        "Accept: */*\r\nGit-Protocol: version=2\r\n\r\n";
    conexion con = {"127.0.0.1", 40000, "127.0.0.1", 0, 0};
    for (auto _ : st) {
        peticion* pet = util_peticion(texto, param);
        respuesta* res = util_respuesta();
        util_procesar_conexion(-1, param, mime, pet, res, &con);
        if (res->largo != 4 || std::memcmp(res->cuerpo, kEsperado, 4) != 0) st.SkipWithError("unexpected answer");
        util_borrar_pet(pet);
        util_borrar_res(res);
        free(pet);
        free(res);
    }
    util_borrar(param);
    util_borrar(mime);
}

// A large output: the time per byte must stay flat as the size grows.
void BM_ProcesarGetGrande(benchmark::State& st) {
    clave_valor* param = ajustes_cgi();
    clave_valor* mime = util_nuevo();
    std::string texto = "GET /minimo.cgi?n=" + std::to_string(st.range(0)) + " HTTP/1.1\r\n\r\n";
    for (auto _ : st) {
        peticion* pet = util_peticion(texto.c_str(), param);
        respuesta* res = util_respuesta();
        util_procesar(-1, param, mime, pet, res);
        if (res->largo != st.range(0)) st.SkipWithError("short answer");
        util_borrar_pet(pet);
        util_borrar_res(res);
        free(pet);
        free(res);
    }
    st.SetBytesProcessed(st.iterations() * st.range(0));
    util_borrar(param);
    util_borrar(mime);
}

void BM_ForkExec(benchmark::State& st) {
    lastre(static_cast<std::size_t>(st.range(0)));
    char* argv[] = {const_cast<char*>("./cgi-bin/minimo.cgi"), nullptr};
    for (auto _ : st) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) st.SkipWithError("pipe");
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            execve(argv[0], argv, environ);
            _exit(127);
        }
        close(fds[1]);
        std::string out = leer_todo(fds[0]);
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        if (out.size() < 4 || out.compare(out.size() - 4, 4, kEsperado) != 0) st.SkipWithError("unexpected output");
    }
}

void BM_PosixSpawn(benchmark::State& st) {
    lastre(static_cast<std::size_t>(st.range(0)));
    char* argv[] = {const_cast<char*>("./cgi-bin/minimo.cgi"), nullptr};
    for (auto _ : st) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) st.SkipWithError("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        pid_t pid;
        int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        std::string out = leer_todo(fds[0]);
        close(fds[0]);
        if (rc == 0) waitpid(pid, nullptr, 0);
        if (out.size() < 4 || out.compare(out.size() - 4, 4, kEsperado) != 0) st.SkipWithError("unexpected output");
    }
}

BENCHMARK(BM_ProcesarGet)->Arg(0)->Arg(512)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ProcesarGetEstandar)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ProcesarGetGrande)->Arg(1 << 20)->Arg(8 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForkExec)->Arg(0)->Arg(512)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_PosixSpawn)->Arg(0)->Arg(512)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // A scratch document root holding the program.
    char plantilla[] = "/tmp/zodere4-bench-XXXXXX";
    if (mkdtemp(plantilla) == nullptr) return 1;
    fs::path raiz = plantilla;
    fs::create_directories(raiz / "cgi-bin");
    fs::copy_file(CGI_MINIMO, raiz / "cgi-bin" / "minimo.cgi");
    fs::current_path(raiz);
    // The library traces on standard output; the results go to standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    benchmark::ConsoleReporter informe;
    informe.SetOutputStream(&std::cerr);
    informe.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&informe);
    benchmark::Shutdown();
    fs::current_path("/");
    fs::remove_all(raiz);
    return 0;
}
