#include "publish_test_support.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <zlib.h>
#include <boost/property_tree/ptree.hpp>

#include "manifest/xml_manifest_parser.h"
#include "temp_dir.h"

namespace halv::test {

namespace fs = std::filesystem;

std::vector<std::uint32_t> Checksums(const std::string& bytes, std::size_t chunkSize) {
  std::vector<std::uint32_t> checksums;
  for (std::size_t offset = 0; offset < bytes.size(); offset += chunkSize) {
    const std::size_t length = std::min(chunkSize, bytes.size() - offset);
    checksums.push_back(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + offset), length)));
  }
  return checksums;
}

StandardPackageManifest ReadPackage(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  StandardPackageManifest manifest;
  manifest.ReadXml(stream);
  return manifest;
}

StandardNodeListManifest ReadNodes(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  boost::property_tree::ptree tree;
  ParseXmlManifest(stream, tree);
  StandardNodeListManifest list;
  list.Read(tree);
  return list;
}

void ExpectServedStateIntact(const fs::path& output) {
  if (!fs::exists(output / "manifests")) return;
  for (const auto& package : fs::directory_iterator(output / "manifests")) {
    for (const auto& entry : fs::directory_iterator(package.path())) {
      const std::string name = entry.path().filename().string();
      if (name.front() == '.' || entry.path().extension() != ".xml") continue;
      SCOPED_TRACE(entry.path().string());
      const auto manifest = ReadPackage(entry.path());
      for (const auto& file : manifest.GetFiles()) {
        const fs::path placed = output / "packages" / manifest.GetPartnerId() / manifest.GetId() /
                                manifest.GetVersionId() / file->GetPath();
        ASSERT_TRUE(fs::exists(placed)) << placed;
        EXPECT_EQ(file->GetChecksums(), Checksums(ReadFile(placed), file->GetChunkSize()));
      }
    }
  }
}

std::vector<std::string> Leftovers(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().find(".halv-tmp-") != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

int RunPublish(const std::string& arguments, std::string* output) {
  const std::string command = std::string(HALV_PUBLISH_BINARY) + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    text.append(buffer, got);
  }
  const int status = ::pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace halv::test
