#pragma once
// The seed files of a fuzz corpus folder, read whole, sorted by content (a fixed order whatever
// the folder's listing order).
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace virel::test {

inline std::vector<std::string> readCorpus(const std::string& dir) {
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            files.push_back(s.str());
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace virel::test
