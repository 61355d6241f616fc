#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace kestravel {

/// A raised failure of the service: a kind with one fixed printed name, a message, and
/// optionally the failure that caused it and a system error code.
class Failure : public std::exception {
 public:
  explicit Failure(std::u16string message, std::exception_ptr cause = nullptr,
                   std::optional<int> errorCode = std::nullopt)
      : message_(std::move(message)), cause_(std::move(cause)), errorCode_(errorCode) {}

  /// The name the failure's text starts with.
  virtual std::string_view KindName() const noexcept = 0;

  const std::u16string& Message() const noexcept { return message_; }
  const std::exception_ptr& Cause() const noexcept { return cause_; }
  const std::optional<int>& ErrorCode() const noexcept { return errorCode_; }

  /// The kind's name; the message is UTF-16 and reached through Message().
  const char* what() const noexcept override { return KindName().data(); }

 private:
  std::u16string message_;
  std::exception_ptr cause_;
  std::optional<int> errorCode_;
};

#define KESTRAVEL_FAILURE_KIND(Type)                                                    \
  class Type final : public Failure {                                                   \
   public:                                                                              \
    using Failure::Failure;                                                             \
    std::string_view KindName() const noexcept override { return "kestravel::" #Type; } \
  }

/// A number field that breaks the field grammar.
KESTRAVEL_FAILURE_KIND(FormatError);
/// A number field whose value lies outside its type.
KESTRAVEL_FAILURE_KIND(OverflowError);
/// A wait length that the wait refuses.
KESTRAVEL_FAILURE_KIND(ArgumentOutOfRangeError);
/// The controller output could not initialise; the cause says why.
KESTRAVEL_FAILURE_KIND(TypeInitializationError);
/// No XInput library could be loaded.
KESTRAVEL_FAILURE_KIND(PlatformNotSupportedError);
/// The loaded XInput library lacks an entry point.
KESTRAVEL_FAILURE_KIND(EntryPointNotFoundError);
/// A read of the connection, or a console write, failed.
KESTRAVEL_FAILURE_KIND(IOError);
/// A socket operation failed; carries the system error code.
KESTRAVEL_FAILURE_KIND(SocketError);
/// A wait that ended because its token was cancelled.
KESTRAVEL_FAILURE_KIND(OperationCanceledError);

#undef KESTRAVEL_FAILURE_KIND

/// What a wait, or an effect's motor write, raises once its token is cancelled.
inline OperationCanceledError Canceled() { return OperationCanceledError(u"The operation was canceled."); }

/// A socket failure for a system error code, with the operating system's text as message.
SocketError MakeSocketError(int code);

/// The text of a failure: the kind's name, ": " and the message when there is one, and the
/// cause's text in its block. A failure with a system error code puts the code in parentheses
/// after the name and its cause on the same line.
std::u16string FailureText(const std::exception_ptr& failure);

}  // namespace kestravel
