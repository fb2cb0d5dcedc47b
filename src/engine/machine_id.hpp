#pragma once
// The machine identifier: a per-installation text that survives restarts
// and is the same for every process (systemd's machine-id, falling back to
// D-Bus's copy of it). The trailing line feed is not part of the value.
#include <boost/system/result.hpp>

#include <string>
#include <vector>

namespace engine {

inline const std::vector<std::string> kMachineIdPaths = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

// The first readable file among paths; the error of the last one otherwise.
boost::system::result<std::string> read_machine_id(const std::vector<std::string>& paths = kMachineIdPaths);

}  // namespace engine
