#pragma once

#include <string>
#include <utility>

namespace brantel {

// The result of an operation that can fail. An ok Status carries nothing; a
// failed one carries the text that reaches the activity log, the API and the
// user. Operating-system errors are turned into a Status at the platform seam,
// with the system's own message text.
class [[nodiscard]] Status {
 public:
  enum class Code { kOk, kError, kNotFound, kCancelled, kUnsupported, kBusy };

  Status() = default;

  static Status Error(std::string message) { return Status(Code::kError, std::move(message)); }
  static Status NotFound(std::string message) {
    return Status(Code::kNotFound, std::move(message));
  }
  static Status Cancelled() { return Status(Code::kCancelled, "context canceled"); }
  // The system does not offer what was asked; the caller has another way.
  static Status Unsupported(std::string message) {
    return Status(Code::kUnsupported, std::move(message));
  }

  // Another program holds the file in a way that keeps it from being read
  // now (Windows: open for writing or deleting); trying later may succeed.
  static Status Busy(std::string message) { return Status(Code::kBusy, std::move(message)); }

  bool ok() const { return code_ == Code::kOk; }
  bool isNotFound() const { return code_ == Code::kNotFound; }
  bool isCancelled() const { return code_ == Code::kCancelled; }
  bool isUnsupported() const { return code_ == Code::kUnsupported; }
  bool isBusy() const { return code_ == Code::kBusy; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

  // Marks a Status as deliberately ignored.
  void ignore() const {}

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code_ = Code::kOk;
  std::string message_;
};

}  // namespace brantel
