// output: the files written under OUT_DIR and the folders they go in,
// made one by one so that a folder that cannot be made is named.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "index.hpp"

namespace fs = std::filesystem;

// The platform's form of OUT_DIR/relative.
std::string full_path(const std::string &out_dir, const std::string &relative) {
    std::string path = out_dir + path_separator + relative;
    if (path_separator != '/') std::replace(path.begin(), path.end(), '/', path_separator);
    return path;
}

// Makes each folder of relative (all but its last component) under out_dir,
// and out_dir with its parents, once each; a folder that cannot be made is
// named, with the system's error.
void make_folders(const std::string &given_out_dir,
                  const std::string &relative, std::set<std::string> *made) {
    // Named in the system's form, as full_path gives them.
    std::string out_dir = given_out_dir;
    if (path_separator != '/')
        std::replace(out_dir.begin(), out_dir.end(), '/', path_separator);
    std::vector<std::string> folders;
    // out_dir's own path, from its first component.
    for (size_t at = 1; at <= out_dir.size(); ++at)
        if (at == out_dir.size() || out_dir[at] == '/' ||
            (path_separator == '\\' && out_dir[at] == '\\'))
            if (out_dir[at - 1] != '/' && out_dir[at - 1] != '\\' &&
                out_dir[at - 1] != ':')
                folders.push_back(out_dir.substr(0, at));
    for (size_t at = relative.find('/'); at != std::string::npos;
         at = relative.find('/', at + 1))
        folders.push_back(full_path(out_dir, relative.substr(0, at)));
    for (const std::string &folder : folders) {
        if (!made->insert(folder).second) continue;
        if (make_directory(folder.c_str()) == 0) continue;
        const int err = errno;
        std::error_code ignored;
        if (fs::is_directory(
                fs::path(std::u8string(folder.begin(), folder.end())), ignored))
            continue;
        // Something else of that name is in the way: the system says it
        // exists, which is true and no help.
        errno = err == EEXIST ? ENOTDIR : err;
        fatal_errno(("mkdir: " + folder).c_str());
    }
}

