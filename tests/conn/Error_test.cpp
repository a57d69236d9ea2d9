// The error type on its own: what it stores, the one debug line it writes
// when built from a code and a text, and that copies write none.
#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "TestSupport.h"

namespace {

using Ombrel::CSQlite3Error;
using ombrel_test::DebugCapture;
using ombrel_test::DebugLine;

static_assert(std::is_base_of_v<std::exception, CSQlite3Error>);
static_assert(std::has_virtual_destructor_v<CSQlite3Error>);
static_assert(!std::is_default_constructible_v<CSQlite3Error>);
// An exception whose copy can throw terminates the program while it propagates.
static_assert(std::is_nothrow_copy_constructible_v<CSQlite3Error>);
static_assert(std::is_nothrow_copy_assignable_v<CSQlite3Error>);

// Each row: the code and text given, the text kept, and the line written,
// spelled out where it is short enough to read.
TEST(ErrorTest, StoresCodeAndTextAndWritesOneLine) {
  struct Case {
    int iCode;
    const char* pszText;
    std::string strKept;
    std::string strLine;
  };
  static const char szWithNul[] = "before\0after";
  const std::string strLong450 = std::string(449, 'm') + "z";
  const std::string strLong511 = std::string(510, 'm') + "z";
  const std::string strLong4096 = std::string(4095, 'm') + "z";
  const Case cases[] = {
      {1, "T", "T", " ======= sqlite error, code[1], message[T] ======= "},
      {2067, "UNIQUE constraint failed: t.id", "UNIQUE constraint failed: t.id",
       " ======= sqlite error, code[2067], message[UNIQUE constraint failed: t.id] ======= "},
      {-5, "a negative code", "a negative code",
       " ======= sqlite error, code[-5], message[a negative code] ======= "},
      {INT_MIN, "the lowest code", "the lowest code",
       " ======= sqlite error, code[-2147483648], message[the lowest code] ======= "},
      {INT_MAX, "the highest code", "the highest code",
       " ======= sqlite error, code[2147483647], message[the highest code] ======= "},
      {26, "", "", " ======= sqlite error, code[26], message[] ======= "},
      {7, nullptr, "", " ======= sqlite error, code[7], message[] ======= "},  // null is empty
      // Format directives in the text stay text.
      {1, "50% done: %d %s %x", "50% done: %d %s %x",
       " ======= sqlite error, code[1], message[50% done: %d %s %x] ======= "},
      {1, "brackets ] [ and a ======= run", "brackets ] [ and a ======= run",
       " ======= sqlite error, code[1], message[brackets ] [ and a ======= run] ======= "},
      // The text ends at its first NUL.
      {1, szWithNul, "before", " ======= sqlite error, code[1], message[before] ======= "},
      // Long texts are kept and logged whole.
      {1, strLong450.c_str(), strLong450, DebugLine(1, strLong450)},
      {1, strLong511.c_str(), strLong511, DebugLine(1, strLong511)},
      {1, strLong4096.c_str(), strLong4096, DebugLine(1, strLong4096)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.iCode) + " \"" + c.strKept.substr(0, 40) + "\"");
    DebugCapture capture;
    const CSQlite3Error error(c.iCode, c.pszText);
    EXPECT_EQ(error.ErrCode(), c.iCode);
    ASSERT_NE(error.ErrMsg(), nullptr);
    EXPECT_EQ(error.ErrMsg(), c.strKept);
    EXPECT_EQ(error.what(), error.ErrMsg());
    EXPECT_EQ(std::strlen(error.what()), c.strKept.size());
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0], c.strLine);
  }
}

TEST(ErrorTest, CopiesAssignmentsAndDestructionWriteNoLine) {
  DebugCapture capture;
  auto pSource = std::make_unique<CSQlite3Error>(19, "source text");
  CSQlite3Error target(1, "target text");
  ASSERT_EQ(capture.Lines().size(), 2u);
  capture.Clear();

  CSQlite3Error copy(*pSource);
  EXPECT_EQ(copy.ErrCode(), 19);
  EXPECT_STREQ(copy.ErrMsg(), "source text");
  EXPECT_EQ(copy.ErrMsg(), pSource->ErrMsg());  // copies share one immutable text

  target = *pSource;
  EXPECT_EQ(target.ErrCode(), 19);
  EXPECT_STREQ(target.ErrMsg(), "source text");
  EXPECT_EQ(target.what(), target.ErrMsg());

  CSQlite3Error& alias = target;
  target = alias;  // self-assignment
  EXPECT_EQ(target.ErrCode(), 19);
  EXPECT_STREQ(target.ErrMsg(), "source text");

  pSource.reset();  // the copies outlive their source
  EXPECT_STREQ(copy.ErrMsg(), "source text");
  EXPECT_STREQ(target.what(), "source text");

  try {
    throw copy;
  } catch (const CSQlite3Error& caught) {
    const CSQlite3Error kept = caught;
    EXPECT_EQ(kept.ErrCode(), 19);
  }
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(ErrorTest, CaughtAsStdExceptionReportsTheText) {
  DebugCapture capture;
  try {
    throw CSQlite3Error(2067, "UNIQUE constraint failed: t.id");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "UNIQUE constraint failed: t.id");
    const auto* pError = dynamic_cast<const CSQlite3Error*>(&e);
    ASSERT_NE(pError, nullptr);
    EXPECT_EQ(pError->ErrCode(), 2067);
  }
  EXPECT_EQ(capture.Lines().size(), 1u);  // built once; the throw copies nothing into a line
}

}  // namespace
