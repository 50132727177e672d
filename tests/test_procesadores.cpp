// The host's reading of the cgroup texts that bound the CPUs its loops and
// workers are reckoned from (server/procesadores.cpp).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "procesadores.h"

namespace {

// The result is the quota divided by the period, rounded up: 150000 over 100000 is 1.5 and gives
// 2, and 200001 gives 3. 0 means no limit, whether the text says max or cannot be read. A result
// too large for an int is held at 2147483647.
TEST(CpuMax, QuotaOverPeriodRoundedUpAndAtLeastOne) {
    struct Caso {
        const char* texto;
        int cpus;
    } casos[] = {
        {"max 100000\n", 0},
        {"max 100000", 0},
        {"100000 100000\n", 1},
        {"50000 100000\n", 1},    // half a CPU still gets one
        {"1000 100000\n", 1},
        {"150000 100000\n", 2},
        {"200000 100000\n", 2},
        {"200001 100000\n", 3},
        {"400000 50000\n", 8},
        {"", 0},
        {"\n", 0},
        {"100000\n", 0},          // no period
        {"100000 0\n", 0},
        {"-50000 100000\n", 0},
        {"50000 100000 7\n", 0},
        {"5e4 100000\n", 0},
        {"abc 100000\n", 0},
        {"99999999999999999999 1\n", 0},  // does not fit: not a quota read
        {"9223372036854775807 1\n", 2147483647},
    };
    // The quotes make an empty or newline-only text visible in a failure.
    for (const Caso& c : casos) EXPECT_EQ(zs::cpus_de_cpu_max(c.texto), c.cpus) << '"' << c.texto << '"';
}

// The path is what follows "0::" up to the end of the line, blanks included. An empty result means
// that no such line, or no path on it, was found.
TEST(CgroupPropio, OnlyTheUnifiedHierarchysLine) {
    struct Caso {
        const char* texto;
        const char* ruta;
    } casos[] = {
        {"0::/\n", "/"},
        {"0::/system.slice/zodere4.service\n", "/system.slice/zodere4.service"},
        {"0::/user.slice/a b\n", "/user.slice/a b"},
        // A hybrid machine: the v1 controllers first, their paths are not ours.
        {"12:cpu,cpuacct:/docker/abc\n4:memory:/x\n0::/docker/abc\n", "/docker/abc"},
        {"1:name=systemd:/init.scope\n", ""},
        {"10:cpu:/limitado\n", ""},
        {"0::/sin/fin", "/sin/fin"},
        {"0::\n", ""},
        {"", ""},
    };
    for (const Caso& c : casos) EXPECT_EQ(zs::ruta_de_cgroup(c.texto), c.ruta) << '"' << c.texto << '"';
}

// The limits of the group and its ancestors hold together, so the smallest one counts: 4 CPUs on
// "/a/b" under 1 CPU on "/a" gives 1. Levels that yield 0 are skipped rather than taken as the
// minimum.
TEST(CgroupPropio, TheSmallestQuotaOnThePathToTheRootHolds) {
    using Arbol = std::map<std::string, std::string>;
    struct Caso {
        const char* nombre;
        Arbol arbol;
        const char* ruta;
        int cuota;
    } casos[] = {
        {"no cpu.max anywhere", {}, "/a/b", 0},
        {"every level unlimited", {{"/a/b", "max 100000\n"}, {"/a", "max 100000\n"}}, "/a/b", 0},
        {"its own", {{"/a/b", "150000 100000\n"}, {"/a", "max 100000\n"}}, "/a/b", 2},
        {"a parent's smaller limit", {{"/a/b", "400000 100000\n"}, {"/a", "100000 100000\n"}}, "/a/b", 1},
        {"its own smaller than the parent's", {{"/a/b", "50000 100000\n"}, {"/a", "800000 100000\n"}}, "/a/b", 1},
        {"a grandparent's only", {{"/a", "300000 100000\n"}}, "/a/b/c", 3},
        {"the root of a namespace", {{"/", "200000 100000\n"}}, "/", 2},
        {"the root above the path", {{"/", "200000 100000\n"}, {"/a", "max 100000\n"}}, "/a", 2},
        {"a trailing slash", {{"/a", "200000 100000\n"}}, "/a/", 2},
        {"a sibling's limit does not count", {{"/a/c", "100000 100000\n"}, {"/a/b", "max 100000\n"}}, "/a/b", 0},
    };
    for (const Caso& c : casos) {
        std::vector<std::string> leidas;
        // The map takes the place of the cgroup files. A level it does not hold gives an empty
        // text, which counts as no limit, and the paths asked for are noted in order.
        int cuota = zs::cuota_de_cgroup(c.ruta, [&](const std::string& ruta) {
            leidas.push_back(ruta);
            auto i = c.arbol.find(ruta);
            return i == c.arbol.end() ? std::string() : i->second;
        });
        EXPECT_EQ(cuota, c.cuota) << c.nombre;
        // Stops the test before back() is called on an empty vector.
        ASSERT_FALSE(leidas.empty()) << c.nombre;
        EXPECT_EQ(leidas.back(), "/") << c.nombre << ": the walk ends at the root";
    }
}

}  // namespace
