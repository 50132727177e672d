/*
 * Checks the linked list of text pairs that holds headers and settings. The caller keeps one
 * pointer to the head node for the whole life of the list; an empty list is that node with null
 * key and value. New pairs go to the front, so lookups and removals, which take the first match,
 * act on the newest. Listing is checked through captured standard output.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ayuda_motor.h"
#include "util.h"

namespace {

using motor::Pares;
using motor::pares;

// The flush pushes text still in the C stream buffer to the captured output before it is read
// back.
std::string listado(clave_valor* l) {
    testing::internal::CaptureStdout();
    util_listar(l);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// The destructor releases the list through the pointer obtained at the start, so no operation may
// move or free the head node.
struct Lista : testing::Test {
    clave_valor* l = util_nuevo();
    ~Lista() override { util_borrar(l); }
};

TEST_F(Lista, NewListIsEmptyAndListsOneNullLine) {
    EXPECT_EQ(util_buscar(l, "a"), nullptr);
    EXPECT_EQ(util_buscar_case(l, ""), nullptr);
    EXPECT_EQ(listado(l), "clave [(null)]=[(null)]\n");
}

TEST_F(Lista, NewestFirstAndFirstMatchWins) {
    util_agregar(l, "a", "1");
    util_agregar(l, "b", "2");
    util_agregar(l, "a", "3");
    EXPECT_EQ(pares(l), (Pares{{"a", "3"}, {"b", "2"}, {"a", "1"}}));
    EXPECT_STREQ(util_buscar(l, "a"), "3");
    EXPECT_EQ(listado(l), "clave [a]=[3]\nclave [b]=[2]\nclave [a]=[1]\n");
}

TEST_F(Lista, AddedTextsAreCopies) {
    char clave[] = "k", valor[] = "v";
    util_agregar(l, clave, valor);
    clave[0] = 'x';
    valor[0] = 'y';
    EXPECT_STREQ(util_buscar(l, "k"), "v");
}

// The functions take the head by value and cannot update the caller's pointer, so removing the
// first pair must keep that node and drop its content. From a4, c3, b2, a1, removing a takes just
// the newest and leaves a1 at the end.
TEST_F(Lista, RemovalKeepsTheHeadAddressInEveryCase) {
    clave_valor* head = l;
    util_agregar(l, "a", "1");
    util_agregar(l, "b", "2");
    util_agregar(l, "c", "3");
    util_agregar(l, "a", "4");
    util_borrar_clave(l, "a");  // the head, with a successor
    EXPECT_EQ(pares(l), (Pares{{"c", "3"}, {"b", "2"}, {"a", "1"}}));
    util_borrar_clave(l, "b");  // the middle
    EXPECT_EQ(pares(l), (Pares{{"c", "3"}, {"a", "1"}}));
    util_borrar_clave(l, "a");  // the last
    EXPECT_EQ(pares(l), (Pares{{"c", "3"}}));
    EXPECT_EQ(l->siguiente, nullptr);
    util_borrar_clave(l, "zz");  // nothing matches
    util_borrar_clave(l, "c");   // the only pair
    EXPECT_EQ(l, head);
    EXPECT_EQ(l->clave, nullptr);
    EXPECT_EQ(l->valor, nullptr);
    EXPECT_EQ(l->siguiente, nullptr);
    util_agregar(l, "d", "5");
    EXPECT_EQ(pares(l), (Pares{{"d", "5"}}));
}

TEST_F(Lista, NullArgumentsChangeNothing) {
    util_agregar(l, nullptr, "v");
    util_agregar(l, "k", nullptr);
    util_agregar(nullptr, "k", "v");
    EXPECT_EQ(l->clave, nullptr);
    util_borrar_clave(l, nullptr);
    util_borrar_clave(nullptr, "k");
    util_borrar(nullptr);
    // A null list prints nothing, unlike an empty one, which prints its single node.
    EXPECT_EQ(listado(nullptr), "");
    EXPECT_EQ(util_buscar(nullptr, "k"), nullptr);
    EXPECT_EQ(util_buscar(l, nullptr), nullptr);
}

// An empty key is a real pair, distinct from the null key of an empty list, where looking up empty
// text finds nothing.
TEST_F(Lista, EmptyTextIsAnOrdinaryKeyAndValue) {
    util_agregar(l, "", "");
    ASSERT_NE(util_buscar(l, ""), nullptr);
    EXPECT_STREQ(util_buscar(l, ""), "");
}

TEST_F(Lista, CaseInsensitiveLookupAndDefaults) {
    util_agregar(l, "Content-Length", "5");
    EXPECT_EQ(util_buscar(l, "content-length"), nullptr);
    EXPECT_STREQ(util_buscar_case(l, "content-length"), "5");
    char defecto[] = "d";
    // EXPECT_EQ on char pointers compares addresses: the caller's own default pointer comes back,
    // not a copy of its text.
    EXPECT_EQ(util_buscar_default(l, "content-length", defecto), defecto);
    EXPECT_STREQ(util_buscar_case_default(l, "CONTENT-LENGTH", defecto), "5");
    EXPECT_EQ(util_buscar_default(nullptr, "x", defecto), defecto);
    EXPECT_EQ(util_buscar_case_default(l, nullptr, defecto), defecto);
}

// Keys told apart by their first byte alone: only ASCII letters match
// across case, so '@' and '`' (which differ by the case bit) do not.
TEST_F(Lista, CaseInsensitiveLookupComparesTheFirstByteToo) {
    util_agregar(l, "@x", "arroba");
    util_agregar(l, "`x", "acento");
    util_agregar(l, "\xc3\xb1", "enie");
    util_agregar(l, "vary", "v");
    // The pair with the backquote is newer and met first, so folding case by setting bit 0x20 on
    // any byte would turn 0x40 into 0x60 and wrongly answer acento.
    EXPECT_STREQ(util_buscar_case(l, "@X"), "arroba");
    EXPECT_STREQ(util_buscar_case(l, "`X"), "acento");
    EXPECT_STREQ(util_buscar_case(l, "\xc3\xb1"), "enie");
    EXPECT_STREQ(util_buscar_case(l, "Vary"), "v");
    EXPECT_EQ(util_buscar_case(l, "Wary"), nullptr);
    EXPECT_EQ(util_buscar(l, "Vary"), nullptr);
    EXPECT_STREQ(util_buscar(l, "vary"), "v");
}

TEST_F(Lista, ContentLengthIsReplacedNotDuplicated) {
    util_agregar(l, "Server", "s");
    util_agregar_content(l, 5);
    util_agregar_content(l, 12);
    EXPECT_EQ(pares(l), (Pares{{"Content-Length", "12"}, {"Server", "s"}}));
    util_agregar_content(l, -1);
    EXPECT_STREQ(util_buscar(l, "Content-Length"), "-1");
    // Only the exact key is replaced.
    util_agregar(l, "content-length", "7");
    // The -1 pair is removed and 3 goes to the front, ahead of the lowercase key, which stays
    // because removal compares case exactly.
    util_agregar_content(l, 3);
    EXPECT_EQ(pares(l), (Pares{{"Content-Length", "3"}, {"content-length", "7"}, {"Server", "s"}}));
}

TEST_F(Lista, ListingMasksSecretHeaderValues) {
    util_agregar(l, "cookie", "sesion=abc");
    util_agregar(l, "Authorization", "Basic dXNlcjpwdw==");
    util_agregar(l, "PROXY-AUTHORIZATION", "Basic cHJveHk=");
    util_agregar(l, "set-cookie", "id=42");
    util_agregar(l, "Host", "a");
    // Near names (same length, same first letter, one more letter) stay visible.
    util_agregar(l, "Cookix", "b");
    util_agregar(l, "Cookies", "c");
    util_agregar(l, "Authorizatiom", "d");
    std::string out = listado(l);
    EXPECT_EQ(out.find("abc"), std::string::npos);
    EXPECT_EQ(out.find("dXNlcjpwdw"), std::string::npos);
    EXPECT_EQ(out.find("cHJveHk"), std::string::npos);
    EXPECT_EQ(out.find("id=42"), std::string::npos);
    for (const char* visible : {"clave [Cookix]=[b]", "clave [Cookies]=[c]", "clave [Authorizatiom]=[d]"})
        EXPECT_NE(out.find(visible), std::string::npos) << visible;
    EXPECT_NE(out.find("clave [Host]=[a]"), std::string::npos);
    // The key of a masked pair is still listed; the check stops at the opening bracket, so it does
    // not fix what the mask looks like.
    EXPECT_NE(out.find("clave [cookie]=["), std::string::npos);
    // The stored values are untouched.
    EXPECT_STREQ(util_buscar(l, "cookie"), "sesion=abc");
}

}  // namespace
