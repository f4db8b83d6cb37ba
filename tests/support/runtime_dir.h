// Qt makes /tmp/runtime-<user> when XDG_RUNTIME_DIR is unset and leaves it
// there. A test program gives Qt a folder of its own, removed when the
// program ends; programs it starts inherit the folder.
#pragma once

#include <QTemporaryDir>
#include <QtGlobal>
#include <optional>

namespace klangvik::test {

class OwnRuntimeDir {
 public:
  OwnRuntimeDir() {
    if (qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) return;
    dir_.emplace();  // mode 0700, as Qt wants it
    if (dir_->isValid()) qputenv("XDG_RUNTIME_DIR", dir_->path().toLocal8Bit());
  }

 private:
  std::optional<QTemporaryDir> dir_;
};

}  // namespace klangvik::test
