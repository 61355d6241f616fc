/*
 * Builds the printed text of a failure by rethrowing it and matching its type, recursing into
 * causes so that each nested failure appends its text after the outer one's. A service failure
 * with an error code keeps its cause on the same line; one without a code opens an indented block
 * that an end marker closes.
 */
#include "service/failure.hpp"

#include <new>
#include <system_error>

#include "service/platform/platform.hpp"
#include "service/utf8.hpp"

namespace kestravel {

SocketError MakeSocketError(int code) { return SocketError(platform::SystemErrorMessage(code), nullptr, code); }

namespace {

void AppendName(std::u16string& text, std::string_view name) { text.append(WidenUtf8(name)); }

void AppendFailure(std::u16string& text, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Failure& f) {
    AppendName(text, f.KindName());
    // With a code, ": " and the message are always appended, even when the message is empty.
    if (f.ErrorCode()) {
      text.append(u" (").append(WidenUtf8(std::to_string(*f.ErrorCode()))).append(u")");
      text.append(u": ").append(f.Message());
      if (f.Cause()) {
        text.append(u" ---> ");
        AppendFailure(text, f.Cause());
      }
      return;
    }
    if (!f.Message().empty()) text.append(u": ").append(f.Message());
    if (f.Cause()) {
      text.append(u"\r\n ---> ");
      AppendFailure(text, f.Cause());
      text.append(u"\r\n   --- End of inner exception stack trace ---");
    }
  } catch (const std::bad_alloc&) {
    // Standard exceptions carry no kind name of this service, so fixed names stand in front of
    // their text.
    AppendName(text, "std::bad_alloc");
  } catch (const std::system_error& e) {
    AppendName(text, "std::system_error");
    text.append(u" (").append(WidenUtf8(std::to_string(e.code().value()))).append(u"): ");
    text.append(WidenUtf8(e.code().message()));
  } catch (const std::exception& e) {
    AppendName(text, "std::exception");
    const std::u16string message = WidenUtf8(e.what());
    if (!message.empty()) text.append(u": ").append(message);
  } catch (...) {
    AppendName(text, "unknown exception");
  }
}

}  // namespace

// Starts from an empty string; every branch of AppendFailure appends at least a name.
std::u16string FailureText(const std::exception_ptr& failure) {
  std::u16string text;
  AppendFailure(text, failure);
  return text;
}

}  // namespace kestravel
