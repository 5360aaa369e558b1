// Names for the tests' temporary files and folders that no other test
// process picks at the same time (ctest runs the cases in parallel), in
// standard C++ so that the same tests run on every host.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace tavcom::test {

// A token unique to this process (random, fixed for its life) and to the call.
inline std::string UniqueToken() {
    static const uint64_t process = [] {
        std::random_device device;
        return uint64_t(device()) << 32 ^ device();
    }();
    static uint64_t count = 0;
    return std::to_string(process) + "_" + std::to_string(count++);
}

// temp_directory_path()/<stem>_<token><extension>; nothing is created.
inline std::filesystem::path UniqueTempPath(std::string_view stem, std::string_view extension = "") {
    return std::filesystem::temp_directory_path() /
           (std::string(stem) + "_" + UniqueToken() + std::string(extension));
}

// A new empty folder under the temporary directory; empty on failure (the
// test has failed then).
inline std::filesystem::path MakeTempDir(std::string_view stem) {
    const std::filesystem::path dir = UniqueTempPath(stem);
    std::error_code error;
    if (!std::filesystem::create_directory(dir, error)) {
        ADD_FAILURE() << "cannot create " << dir << ": " << error.message();
        return {};
    }
    return dir;
}

// A new temporary file holding bytes; empty on failure (the test has failed then).
inline std::filesystem::path WriteTempFile(std::string_view stem, const std::string& bytes) {
    const std::filesystem::path path = UniqueTempPath(stem);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.close();
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
        return {};
    }
    return path;
}

}  // namespace tavcom::test
