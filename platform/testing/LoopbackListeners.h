#pragma once

// Which process listens on which TCP port, for tests and benchmarks: read from
// the socket tables of this network namespace (/proc/net/tcp and tcp6) and the
// processes' descriptors.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace nuv::testing {

// The listening sockets, IPv4 and IPv6, on any address: each one's port, by
// the link its descriptors read ("socket:[<inode>]").
inline std::map<std::string, std::uint16_t> listeningSockets() {
    std::map<std::string, std::uint16_t> sockets;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
            sockets["socket:[" + inode + "]"] =
                static_cast<std::uint16_t>(std::strtoul(local.c_str() + colon + 1, nullptr, 16));
        }
    }
    return sockets;
}

// The ports among `sockets` on which process `pid` listens.
inline std::set<std::uint16_t> listeningPorts(int pid, const std::map<std::string, std::uint16_t>& sockets) {
    std::set<std::uint16_t> ports;
    std::error_code ec;
    for (const auto& descriptor : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkError;
        const auto found = sockets.find(std::filesystem::read_symlink(descriptor.path(), linkError).string());
        if (!linkError && found != sockets.end()) ports.insert(found->second);
    }
    return ports;
}

// The ports on which process `pid` listens.
inline std::set<std::uint16_t> listeningPorts(int pid) {
    return listeningPorts(pid, listeningSockets());
}

// A process that listens on `port`, if any.
inline std::optional<int> listeningProcess(std::uint16_t port) {
    const auto sockets = listeningSockets();
    std::error_code ec;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::atoi(name.c_str());
        if (listeningPorts(pid, sockets).count(port)) return pid;
    }
    return std::nullopt;
}

}  // namespace nuv::testing
