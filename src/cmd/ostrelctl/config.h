#pragma once

// The configuration files of `pod run` and `container create`: one JSON
// object holding a pod sandbox or container configuration message, each
// field under its proto name. Keys match without regard to case, keys the
// message does not define are ignored, and only the first JSON value of the
// file is read.

#include <google/protobuf/message.h>

#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/json_reader.h"
#include "cmd/ostrelctl/api.pb.h"

namespace cmd::ostrelctl {

// Opens `path` for reading; a missing file fails with
// "config at %s not found".
base::Result<base::Fd> openFile(const std::string& path);

base::Result<runtime::PodSandboxConfig> loadPodSandboxConfig(const std::string& path);
base::Result<runtime::ContainerConfig> loadContainerConfig(const std::string& path);

// Reads a parsed JSON value into `msg` by walking its descriptor: messages
// from objects, repeated fields from arrays, maps from objects of their
// value type, enumerations from numbers (any 32-bit value); null leaves a
// field as it is. (No configuration message has a bytes field.) `field` names the value in
// errors, as "cannot unmarshal string into field "attempt" of type uint32".
base::Result<> ReadMessageJson(const base::Json& v, google::protobuf::Message* msg,
                               std::string_view field = {});

}  // namespace cmd::ostrelctl
