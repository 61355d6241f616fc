/*
 * Tests FailureText, which turns an exception_ptr into text: the namespace-qualified type name,
 * then a colon and the message unless the message is empty. A cause goes on its own line after "
 * ---> ", and each such block adds one end-of-inner marker after everything nested in it.
 * SocketError puts its code in parentheses after the name and keeps its cause on the same line.
 * MakeSocketError builds a SocketError from a system error code.
 */
#include "service/failure.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace kestravel {
namespace {

// FailureText takes an exception_ptr, so each failure object is wrapped first.
template <typename F>
std::u16string TextOf(F failure) {
  return FailureText(std::make_exception_ptr(std::move(failure)));
}

// Appended once per cause block, after the innermost text.
constexpr char16_t kEndOfInner[] = u"\r\n   --- End of inner exception stack trace ---";

// The type name carries its namespace, followed by a colon, a space and the unchanged message.
TEST(FailureTextTest, KindNameColonAndMessage) {
  EXPECT_EQ(TextOf(FormatError(u"The input string 'x' was not in a correct format.")),
            u"kestravel::FormatError: The input string 'x' was not in a correct format.");
  EXPECT_EQ(TextOf(OverflowError(u"Value was either too large or too small for a UInt16.")),
            u"kestravel::OverflowError: Value was either too large or too small for a UInt16.");
  EXPECT_EQ(TextOf(ArgumentOutOfRangeError(u"The value needs to be either -1 (signifying an infinite timeout), 0 or a "
                                           u"positive integer. (Parameter 'millisecondsDelay')")),
            u"kestravel::ArgumentOutOfRangeError: The value needs to be either -1 (signifying an infinite timeout), 0 "
            u"or a positive integer. (Parameter 'millisecondsDelay')");
  // The message goes in unchanged, non-ASCII text and an empty quote included.
  EXPECT_EQ(TextOf(FormatError(u"The input string '' was not in a correct format.")),
            u"kestravel::FormatError: The input string '' was not in a correct format.");
  // A character outside the BMP, stored as a surrogate pair, passes through unchanged.
  EXPECT_EQ(TextOf(IOError(u"\u53D6\u6D88 \U0001F600")), u"kestravel::IOError: \u53D6\u6D88 \U0001F600");
}

TEST(FailureTextTest, EmptyMessageLeavesTheNameAlone) {
  // With an empty message no colon or trailing space is added.
  EXPECT_EQ(TextOf(OperationCanceledError(u"")), u"kestravel::OperationCanceledError");
  EXPECT_EQ(TextOf(IOError(u"")), u"kestravel::IOError");
}

// A cause opens a new line starting with " ---> ", and its block closes with kEndOfInner.
TEST(FailureTextTest, CauseGoesInItsOwnBlock) {
  const std::u16string expected = std::u16string(
                                      u"kestravel::TypeInitializationError: A type initializer threw an exception. To "
                                      u"determine which type, inspect the InnerException's StackTrace property.\r\n"
                                      u" ---> kestravel::PlatformNotSupportedError: XInput is not supported") +
                                  kEndOfInner;
  EXPECT_EQ(TextOf(TypeInitializationError(
                u"A type initializer threw an exception. To determine which type, inspect the InnerException's "
                u"StackTrace property.",
                std::make_exception_ptr(PlatformNotSupportedError(u"XInput is not supported")))),
            expected);

  // Without a message the block follows the name directly.
  EXPECT_EQ(TextOf(TypeInitializationError(u"", std::make_exception_ptr(EntryPointNotFoundError(u"XInputGetState")))),
            std::u16string(u"kestravel::TypeInitializationError\r\n ---> kestravel::EntryPointNotFoundError: "
                           u"XInputGetState") +
                kEndOfInner);
  // A cause without a message.
  EXPECT_EQ(TextOf(IOError(u"read", std::make_exception_ptr(OperationCanceledError(u"")))),
            std::u16string(u"kestravel::IOError: read\r\n ---> kestravel::OperationCanceledError") + kEndOfInner);
}

// Two levels of cause give two arrows, and both markers follow together after the innermost
// message.
TEST(FailureTextTest, NestedCausesCloseInnermostFirst) {
  const auto innermost = std::make_exception_ptr(PlatformNotSupportedError(u"c"));
  const auto middle = std::make_exception_ptr(TypeInitializationError(u"b", innermost));
  EXPECT_EQ(TextOf(IOError(u"a", middle)), std::u16string(u"kestravel::IOError: a\r\n"
                                                          u" ---> kestravel::TypeInitializationError: b\r\n"
                                                          u" ---> kestravel::PlatformNotSupportedError: c") +
                                               kEndOfInner + kEndOfInner);
}

// The code is shown for any int value, 0 and -1 included.
TEST(FailureTextTest, SystemErrorCodeFollowsTheNameInParentheses) {
  EXPECT_EQ(TextOf(SocketError(u"Connection reset by peer", nullptr, 104)),
            u"kestravel::SocketError (104): Connection reset by peer");
  EXPECT_EQ(TextOf(SocketError(u"Address already in use", nullptr, 10048)),
            u"kestravel::SocketError (10048): Address already in use");
  EXPECT_EQ(TextOf(SocketError(u"m", nullptr, 0)), u"kestravel::SocketError (0): m");
  EXPECT_EQ(TextOf(SocketError(u"m", nullptr, -1)), u"kestravel::SocketError (-1): m");
}

// A SocketError's cause follows on its line after " ---> " and adds no marker; only a cause with
// its own cause, as in the second case, brings a block and one marker.
TEST(FailureTextTest, SystemErrorCodeKeepsItsCauseOnTheSameLine) {
  EXPECT_EQ(TextOf(SocketError(u"Connection reset by peer", std::make_exception_ptr(IOError(u"inner")), 104)),
            u"kestravel::SocketError (104): Connection reset by peer ---> kestravel::IOError: inner");
  // A cause with a block of its own keeps that block.
  EXPECT_EQ(TextOf(SocketError(u"outer",
                               std::make_exception_ptr(
                                   IOError(u"inner", std::make_exception_ptr(PlatformNotSupportedError(u"deep")))),
                               10054)),
            std::u16string(u"kestravel::SocketError (10054): outer ---> kestravel::IOError: inner\r\n"
                           u" ---> kestravel::PlatformNotSupportedError: deep") +
                kEndOfInner);
}

// As the cause of another failure, a SocketError goes in an ordinary block and keeps its code.
TEST(FailureTextTest, SocketFailureAsTheCauseOfARead) {
  const auto socket = std::make_exception_ptr(SocketError(u"Connection reset by peer", nullptr, 104));
  EXPECT_EQ(TextOf(IOError(u"Unable to read data from the transport connection: Connection reset by peer.", socket)),
            std::u16string(u"kestravel::IOError: Unable to read data from the transport connection: Connection "
                           u"reset by peer.\r\n"
                           u" ---> kestravel::SocketError (104): Connection reset by peer") +
                kEndOfInner);
}

// The system supplies the message for 10054, so only its shape is checked: non-empty and without a
// trailing line break, which would split the composed text.
TEST(FailureTextTest, SocketFailureFromACodeCarriesTheCodeAndASystemMessage) {
  const SocketError failure = MakeSocketError(10054);
  ASSERT_EQ(failure.ErrorCode(), 10054);
  const std::u16string& message = failure.Message();
  ASSERT_FALSE(message.empty());
  EXPECT_NE(message.back(), u'\n');
  EXPECT_NE(message.back(), u'\r');
  EXPECT_EQ(TextOf(failure), u"kestravel::SocketError (10054): " + message);
}

}  // namespace
}  // namespace kestravel
