#pragma once

// Captures the log, at debug level, while alive.
//   testing_support::LogCapture log;
//   ... code under test ...
//   EXPECT_THAT(log.Text(), HasSubstr("expected line"));

#include <string>

#include "base/fd.h"
#include "base/log.h"
#include "base/temp.h"

namespace testing_support {

class LogCapture {
 public:
  LogCapture() : file_(*base::TempFile::Make()), old_(base::log::GetLevel()) {
    base::log::SetLevel(base::log::Level::kDebug);
    base::log::SetOutputFd(file_.fd());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    base::log::SetOutputFd(2);
    base::log::SetLevel(old_);
  }
  // Everything logged so far.
  std::string Text() const { return base::ReadFile(file_.path()).value_or(""); }

 private:
  base::TempFile file_;
  base::log::Level old_;
};

}  // namespace testing_support
