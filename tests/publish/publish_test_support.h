#ifndef HALV_TESTS_PUBLISH_PUBLISH_TEST_SUPPORT_H_
#define HALV_TESTS_PUBLISH_PUBLISH_TEST_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "manifest/node_list_manifest.h"
#include "manifest/package_manifest.h"

// Helpers of the publisher's tests: reading what a publication served and running the
// halvane-publish program. Owned by one test thread each.
namespace halv::test {

// The expected checksums, by zlib rather than by the routine under test.
std::vector<std::uint32_t> Checksums(const std::string& bytes, std::size_t chunkSize);

StandardPackageManifest ReadPackage(const std::filesystem::path& path);
StandardNodeListManifest ReadNodes(const std::filesystem::path& path);

// Every file that a served document lists is there with its size and its checksums.
void ExpectServedStateIntact(const std::filesystem::path& output);

// Names of entries under `folder` that a publication leaves only while it runs.
std::vector<std::string> Leftovers(const std::filesystem::path& folder);

// Runs `halvane-publish ARGUMENTS` (a shell command line) and answers its exit status (-1 when
// it did not exit), its standard output and error into `output` when given.
int RunPublish(const std::string& arguments, std::string* output = nullptr);

}  // namespace halv::test

#endif  // HALV_TESTS_PUBLISH_PUBLISH_TEST_SUPPORT_H_
