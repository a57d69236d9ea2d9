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

#include "ConnTestSupport.h"
#include "TestSupport.h"

namespace {

using Ombrel::CSQlite3Error;
using ombrel_test::DebugCapture;
using ombrel_test::DebugLine;

static_assert(std::is_base_of_v<std::exception, CSQlite3Error>);
static_assert(std::has_virtual_destructor_v<CSQlite3Error>);
static_assert(!std::is_default_constructible_v<CSQlite3Error>);
static_assert(std::is_copy_constructible_v<CSQlite3Error>);
static_assert(std::is_copy_assignable_v<CSQlite3Error>);

TEST(ErrorTest, StoresCodeAndTextAndWritesOneLine) {
  struct Case {
    int iCode;
    const char* pszMsg;
  };
  const Case cases[] = {
      {1, "SQL logic error or missing database"},
      {2067, "UNIQUE constraint failed: t.id"},
      {-5, "a negative code"},
      {INT_MIN, "the lowest code"},
      {INT_MAX, "the highest code"},
      {26, ""},
      {1, "50% done: %d %s %x"},  // format directives in the text stay text
      {1, "brackets ] [ and a ======= run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.iCode) + " \"" + c.pszMsg + "\"");
    DebugCapture capture;
    const CSQlite3Error error(c.iCode, c.pszMsg);
    EXPECT_EQ(error.ErrCode(), c.iCode);
    EXPECT_STREQ(error.ErrMsg(), c.pszMsg);
    EXPECT_EQ(error.what(), error.ErrMsg());
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0], DebugLine(c.iCode, c.pszMsg));
  }
}

TEST(ErrorTest, LineFormatIsExact) {
  DebugCapture capture;
  const CSQlite3Error error(1, "T");
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0], " ======= sqlite error, code[1], message[T] ======= ");
}

TEST(ErrorTest, NullTextCountsAsEmpty) {
  DebugCapture capture;
  const CSQlite3Error error(7, nullptr);
  EXPECT_EQ(error.ErrCode(), 7);
  ASSERT_NE(error.ErrMsg(), nullptr);
  EXPECT_STREQ(error.ErrMsg(), "");
  EXPECT_STREQ(error.what(), "");
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0], " ======= sqlite error, code[7], message[] ======= ");
}

TEST(ErrorTest, TextEndsAtItsFirstNul) {
  static const char szText[] = "before\0after";
  DebugCapture capture;
  const CSQlite3Error error(1, szText);
  EXPECT_STREQ(error.ErrMsg(), "before");
  EXPECT_EQ(std::strlen(error.what()), 6u);
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0], DebugLine(1, "before"));
}

TEST(ErrorTest, LongTextIsKeptAndLoggedWhole) {
  for (const std::size_t nLen : {std::size_t{450}, std::size_t{511}, std::size_t{4096}}) {
    SCOPED_TRACE(nLen);
    std::string strMsg(nLen, 'm');
    strMsg.back() = 'z';
    DebugCapture capture;
    const CSQlite3Error error(1, strMsg.c_str());
    EXPECT_EQ(error.ErrMsg(), strMsg);
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0], DebugLine(1, strMsg));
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
  EXPECT_NE(copy.ErrMsg(), pSource->ErrMsg());  // the copy owns its own text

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
