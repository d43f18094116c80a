// Writes frontend.pak from a folder of built front-end files:
//   pakwriter FOLDER OUTPUT
// Every regular file below FOLDER goes in under its relative path with "/" separators.
#include <openssl/rand.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "httpapi/static.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pakwriter FOLDER OUTPUT\n";
    return 2;
  }
  try {
    fs::path root = argv[1];
    fs::path out = argv[2];
    httpapi::Frontend::Files files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      if (!in) throw std::runtime_error("cannot read " + entry.path().string());
      files[fs::relative(entry.path(), root).generic_string()] = bytes.str();
    }
    std::string nonce(16, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 16) != 1) {
      throw std::runtime_error("no random source");
    }
    std::string package = httpapi::PackFrontend(files, nonce);
    fs::path tmp = out;
    tmp += ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f.write(package.data(), static_cast<std::streamsize>(package.size()));
      if (!f) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, out);
  } catch (const std::exception& e) {
    std::cerr << "pakwriter: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
