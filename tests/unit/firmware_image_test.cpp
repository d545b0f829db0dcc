// Finding the embedded image: each step that can fail, and the image the build put in.
#include "firmware/firmware_image.h"

#include <cstdio>
#include <cstring>

#include "support.h"
#include "testbed/scenario.h"
#include "worlds/sim/machine/call_scope.h"

namespace {

// Checks how the embedded firmware image is found, first through LoadFirmwareImage alone and then
// through whole runs of the program. The simulated resource settings decide which of the four
// steps, find, load, lock or size, fails; the tests then compare the printed message and the exact
// calls made. Load captures the output and leaves the address and length in the fixture's members,
// which keep their values between calls, so a test asserts that Load succeeded before reading
// them.
class FirmwareImageTest : public SimTest {
 protected:
  BOOL Load(unsigned short row = 0) {
    sim::SetCapture(true);
    BOOL ok = LoadFirmwareImage(row, &image_, &length_);
    sim::SetCapture(false);
    return ok;
  }

  // Points at the embedded bytes themselves, not at a copy, so there is nothing to free.
  const BYTE* image_ = nullptr;
  DWORD length_ = 0;
};

TEST_F(FirmwareImageTest, EachFailingStepPrintsItsMessageAndStops) {
  // Each call list ends at the step that fails, which proves that the later ones are not tried.
  // The rows with size -1 stop before SizeofResource, so the size plays no part in them.
  const struct {
    const char* what;
    sim::ResourceMode mode;
    int64_t size;
    const char* output;
    std::vector<std::string> calls;
  } cases[] = {
      {"no entry",
       sim::ResourceMode::kMissing,
       -1,
       "Loading firmware (find resource) error!!\r\n\r\n",
       {"FindResourceA"}},
      {"load fails",
       sim::ResourceMode::kLoadFails,
       -1,
       "Loading firmware (load resource) error!!\r\n\r\n",
       {"FindResourceA", "LoadResource"}},
      {"lock fails",
       sim::ResourceMode::kLockFails,
       -1,
       "Loading firmware (lock resource) error!!\r\n\r\n",
       {"FindResourceA", "LoadResource", "LockResource"}},
      {"length zero",
       sim::ResourceMode::kPresent,
       0,
       "Loading firmware (resource length is zero) error!!\r\n\r\n",
       {"FindResourceA", "LoadResource", "LockResource", "SizeofResource"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Reset();
    m().resources.mode = c.mode;
    m().resources.sizeOverride = c.size;
    EXPECT_FALSE(Load());
    EXPECT_EQ(c.output, m().output);
    EXPECT_EQ(c.calls, m().CallNames());
  }
}

TEST_F(FirmwareImageTest, MessagesAreInTheCallersRow) {
  m().resources.mode = sim::ResourceMode::kMissing;
  EXPECT_FALSE(Load(1));
  // The expected text is UTF-8 in this source and is converted, because the captured output holds
  // code page 950 bytes.
  EXPECT_EQ(testbed::Utf8ToCp950("加載固件（查找資源）錯誤!!\r\n\r\n"), m().output);
}

TEST_F(FirmwareImageTest, TheImageIsTheEmbeddedBytesThemselves) {
  ASSERT_TRUE(Load());
  EXPECT_EQ("", m().output);
  EXPECT_EQ(sim::EmbeddedImage(), image_);
  EXPECT_EQ(sim::EmbeddedImageLength(), length_);

  // The program's own module, id 119 as an integer, the type by name; the address is taken
  // before the length is asked for.
  const auto find = m().Calls("FindResourceA");
  ASSERT_EQ(1u, find.size());
  EXPECT_EQ((std::vector<std::string>{"NULL", "#119", "BINARY"}), find[0]->args);
  EXPECT_EQ(
      (std::vector<std::string>{"FindResourceA", "LoadResource", "LockResource", "SizeofResource"}),
      m().CallNames());
  EXPECT_EQ("NULL", m().Calls("LoadResource")[0]->args[0]);
  EXPECT_EQ("NULL", m().Calls("SizeofResource")[0]->args[0]);
  // The length is asked for with the handle from FindResourceA, not with the one LoadResource
  // returned.
  EXPECT_EQ(find[0]->result, m().Calls("SizeofResource")[0]->args[1]);
}

TEST_F(FirmwareImageTest, AOneByteResourceLoads) {
  // One byte is the smallest length accepted, next to the zero that is refused above. The override
  // changes the reported length but not the address.
  m().resources.sizeOverride = 1;
  ASSERT_TRUE(Load());
  EXPECT_EQ(1u, length_);
  EXPECT_EQ(sim::EmbeddedImage(), image_);
}

TEST_F(FirmwareImageTest, TheEmbeddedImageIsTheBuildsImageFile) {
  // Binary mode matters: text mode on Windows would alter line ends and could stop early at a 0x1A
  // byte.
  FILE* f = fopen(SCANFW_IMAGE_FILE, "rb");
  ASSERT_NE(nullptr, f) << SCANFW_IMAGE_FILE;
  std::vector<uint8_t> file;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) file.insert(file.end(), chunk, chunk + n);
  fclose(f);
  ASSERT_FALSE(file.empty());
  // The sizes must agree before memcmp, which reads file.size() bytes from both sides.
  ASSERT_EQ(file.size(), sim::EmbeddedImageLength());
  EXPECT_EQ(0, memcmp(file.data(), sim::EmbeddedImage(), file.size()));
}

// Whatever the loaded program finds is what goes to the scanner, whole and unchanged.
TEST_F(FirmwareImageTest, TheRunSendsTheImageAsFound) {
  // One run in English and one in Traditional Chinese: the language may change the messages but
  // not the image.
  for (LANGID language : {0x0409, 0x0404}) {
    SCOPED_TRACE(language);
    sim::Reset();
    m().language = language;
    m().AttachScanner(0);
    EXPECT_EQ(0, Run());
    std::vector<const sim::Transfer*> data;
    for (const auto& t : m().scanner.transfers) {
      if (t.kind == sim::Transfer::kData) data.push_back(&t);
    }
    // The whole image goes out in a single data transfer, not in pieces.
    ASSERT_EQ(1u, data.size());
    // An equal address shows that no copy was sent, and the checksum that the bytes were
    // unchanged.
    EXPECT_EQ(sim::EmbeddedImage(), data[0]->address);
    EXPECT_EQ(sim::EmbeddedImageLength(), data[0]->length);
    EXPECT_EQ(sim::Crc32(sim::EmbeddedImage(), sim::EmbeddedImageLength()), data[0]->crc32);
  }
}

TEST_F(FirmwareImageTest, ARunWithoutTheImageSendsNothing) {
  // The scanner is attached so that the run gets past discovery and stops at the missing image,
  // not earlier.
  m().AttachScanner(0);
  m().resources.mode = sim::ResourceMode::kMissing;
  EXPECT_EQ(0, Run());
  EXPECT_EQ(
      "0\r\nDevice found!!\r\n\r\nLoading firmware...\r\n\r\n"
      "Loading firmware (find resource) error!!\r\n\r\n",
      m().output);
  EXPECT_TRUE(m().Calls("WriteFile").empty());
  // Not even a status query reaches the scanner, because the image is loaded before the first
  // transfer.
  EXPECT_TRUE(m().scanner.transfers.empty());
}

}  // namespace
