/*
 * Follows an exported key set from its passphrase-sealed PEM text to the Secret objects placed in
 * the bootstrap list. OpenDekSet opens text, and DecryptDekFile adds the file checks in front of
 * it. The opened bytes are records of 96: 32 for the identifier, 32 for the private key and 32 for
 * the public key, which buildDekKeyMaterial, the round-trip check and the Secret builder take up
 * in turn. Several tests compare LiveGuardedAllocations() before and after a call to show that no
 * guarded buffer stays behind, so the first count must be taken at the right moment.
 */
#include "bootstrap/dek_keys.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bootstrap/bootstrap_test_support.h"
#include "config/appliance_names.h"
#include "fakes/dek_file_writer.h"
#include "test_support.h"

namespace brev {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Json;
using testing::Names;
using testing::Parse;
using testing::PemText;

const char* kPassphrase = "correct horse battery";

std::string Base64Of(std::string_view bytes) {
  return testing::Base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Decodes standard, padded Base64. The buffer is as long as the encoded text, which is always
// enough since four characters give at most three bytes, and is then cut to the real length. With
// no end pointer given, libsodium also reports text left over after the Base64 as a failure.
std::string DecodeBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t length = 0;
  EXPECT_EQ(
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
      0);
  out.resize(length);
  return out;
}

// A well-formed block whose headers and body are given.
std::string Block(const std::vector<std::string>& headers, size_t bodySize,
                  std::string_view type = "DATA ENCRYPTION KEY SET") {
  // The body is a run of sevens, not a sealed set, so a block made here can serve only the checks
  // that come before decryption.
  return PemText(type, headers, std::vector<unsigned char>(bodySize, 7));
}

// Every one of these fails before the key derivation.
TEST(DecryptDekFile, MalformedFilesFailWithTheirMessage) {
  // The headers that pass; each header case below spoils or drops one of them, so that only the
  // check it is named after can answer.
  const std::vector<std::string> good = {"Proc-Type: 4,ENCRYPTED",
                                         "DEK-Info: AES-256-GCM,c2FsdA=="};
  // 28 is the 12-byte nonce plus the 16-byte GCM tag, and 96 is one record, which makes 124 a
  // valid length. By the same sum 28 + 100 = 128 fails because 100 is no multiple of 96, and 20
  // fails because it is below 28.
  std::string whole = Block(good, 28 + 96);
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"no block", "just text\n", "failed to decode PEM block for private key"},
      {"truncated before the end line", whole.substr(0, whole.size() / 2),
       "failed to decode PEM block for private key"},
      {"body not Base64",
       "-----BEGIN DATA ENCRYPTION KEY SET-----\nProc-Type: 4,ENCRYPTED\n\n"
       "@@@@\n-----END DATA ENCRYPTION KEY SET-----\n",
       "failed to decode PEM block for private key"},
      {"wrong block type", Block(good, 124, "RSA PRIVATE KEY"),
       "invalid PEM block type for an exported DEK set [RSA PRIVATE KEY]"},
      {"no Proc-Type", Block({"DEK-Info: AES-256-GCM,c2FsdA=="}, 124),
       "invalid PEM ProcType header for an exported DEK set []"},
      {"other Proc-Type", Block({"Proc-Type: 4,MIC-ONLY", good[1]}, 124),
       "invalid PEM ProcType header for an exported DEK set [4,MIC-ONLY]"},
      {"no DEK-Info", Block({good[0]}, 124), "export DEK set should have a DEKInfo header"},
      {"other cipher", Block({good[0], "DEK-Info: AES-128-GCM,c2FsdA=="}, 124),
       "invalid PEM DEKInfo header for an exported DEK set [AES-128-GCM,c2FsdA==]"},
      {"no salt", Block({good[0], "DEK-Info: AES-256-GCM,"}, 124),
       "invalid PEM DEKInfo header for an exported DEK set [AES-256-GCM,]"},
      {"salt not Base64", Block({good[0], "DEK-Info: AES-256-GCM,c2Fsd"}, 124),
       "invalid PEM DEKInfo header for an exported DEK set [AES-256-GCM,c2Fsd]"},
      {"partial record", Block(good, 28 + 100), "invalid length for an exported DEK set 128"},
      {"shorter than nonce and tag", Block(good, 20), "invalid length for an exported DEK set 20"},
  };
  size_t guardedBefore = LiveGuardedAllocations();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = OpenDekSet(c.text, SecureBytes(kPassphrase));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.message);
  }
  // The passphrase copies are temporaries that end with each call, so a higher count here would
  // mean that a failing path kept a buffer.
  EXPECT_EQ(LiveGuardedAllocations(), guardedBefore);
}

TEST(DecryptDekFile, OpensAFileOfThisProjectsWriter) {
  // Three keys, a salt of unusual length, text around the block and
  // white space around the header values.
  std::string dekSet = testing::NewDekSet(3);
  // Seven bytes encode to Base64 with padding, so the header value ends in equals signs that must
  // not be lost.
  auto salt = testing::RandomBytes(7);
  auto body = testing::SealDekSetBody(dekSet, kPassphrase, salt, testing::RandomBytes(12));
  // The line before the block and the OTHER block after it must both be passed over, and the
  // spaces around the header values trimmed before they are compared.
  std::string text =
      "exported by the crypto service\n" +
      PemText("DATA ENCRYPTION KEY SET",
              {"Proc-Type:   4,ENCRYPTED  ",
               "DEK-Info:  AES-256-GCM," + testing::Base64(salt.data(), salt.size())},
              body) +
      "-----BEGIN OTHER-----\nAAAA\n-----END OTHER-----\n";
  testing::TempDir dir;
  std::string path = dir.Write("keys.pem", text);

  auto opened = DecryptDekFile(path, SecureBytes(kPassphrase));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->view(), dekSet);
}

TEST(DecryptDekFile, WrongPassphraseAndEmptySetAndUnreadableFile) {
  size_t guardedBefore = LiveGuardedAllocations();
  std::string file = testing::WriteDekSetFile(testing::NewDekSet(1), kPassphrase);
  // GCM authentication cannot tell a wrong passphrase from a damaged file, hence a message that
  // only suggests the passphrase.
  auto wrong = OpenDekSet(file, SecureBytes("another passphrase"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "message authentication failed, check if passphrase is correct");
  // The derived key and the unauthenticated plaintext were guarded, and
  // are gone.
  EXPECT_EQ(LiveGuardedAllocations(), guardedBefore);

  // A set without records has a valid length, 28 + 0, and opens to nothing. OpenDekSet lets it
  // through; buildDekKeyMaterial then refuses it, as DecryptDekFile does for a file.
  auto empty = OpenDekSet(testing::WriteDekSetFile("", kPassphrase), SecureBytes(kPassphrase));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->size(), 0u);
  auto material = buildDekKeyMaterial(*empty);
  ASSERT_FALSE(material);
  EXPECT_EQ(material.error().message(), "invalid DEK length: got 0, expected at least 96");

  auto missing = DecryptDekFile("/nonexistent/keys.pem", SecureBytes(kPassphrase));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("/nonexistent/keys.pem"));
}

// Key files come from the operator's command line: whatever the path names
// is refused at once, without blocking in open or reading for ever, and a
// file that opens to no key at all is no key file.
TEST(DecryptDekFile, RefusesWhatIsNoKeyFileWithoutBlocking) {
  testing::TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
  // open would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string zeroLink = (dir.path() / "zero").string();
  // The link is followed before the kind of file is judged, yet the message names the path as it
  // was given.
  ASSERT_EQ(symlink("/dev/zero", zeroLink.c_str()), 0);
  // One byte over the limit of 1048576. The content is no PEM either, so the expected message also
  // shows that the size is judged before the text is parsed.
  const std::string huge = dir.Write("huge.pem", std::string((1 << 20) + 1, 'A'));
  const std::string empty = dir.Write("empty.pem", testing::WriteDekSetFile("", kPassphrase));
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  } cases[] = {
      {"a FIFO nobody writes to", fifo, "read " + fifo + ": not a regular file"},
      {"a device", "/dev/zero", "read /dev/zero: not a regular file"},
      {"a link to a device", zeroLink, "read " + zeroLink + ": not a regular file"},
      {"more than a megabyte", huge, "read " + huge + ": the file is larger than 1048576 bytes"},
      {"a set without a key", empty,
       "the key file " + empty +
           " holds no data encryption key; give the file exported from the appliance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = DecryptDekFile(c.path, SecureBytes(kPassphrase));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.message);
  }
}

// Lines that open blocks never closed: each block looks only at its own
// lines, so the text is read once however many there are (searching the
// rest of the text for each took minutes for a few hundred thousand).
TEST(DecryptDekFile, ManyUnfinishedBlocksFailAsOneMalformedFile) {
  std::string text;
  // Each line is 40 bytes, 1600000 in all. That is more than DecryptDekFile accepts, so the text
  // goes to OpenDekSet directly.
  for (int i = 0; i < 40000; ++i) text += "-----BEGIN DATA ENCRYPTION KEY SET-----\n";
  std::string withHeaders;
  // The colon in the block type matters: such a BEGIN line could itself pass for a header line if
  // the scan ran on past its own block.
  for (int i = 0; i < 20000; ++i) withHeaders += "-----BEGIN A: B-----\nX: Y\n";
  for (const std::string& t : {text, withHeaders}) {
    auto opened = OpenDekSet(t, SecureBytes(kPassphrase));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "failed to decode PEM block for private key");
  }
  // A good block after all of them is still found.
  std::string good = testing::WriteDekSetFile(testing::NewDekSet(1), kPassphrase);
  auto opened = OpenDekSet(text + good, SecureBytes(kPassphrase));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->size(), 96u);
}

TEST(DekKeyMaterial, FirstRecordWithUrlSafeIdentifierAndIndependentCopies) {
  std::string dekSet = testing::NewDekSet(2);
  std::memset(dekSet.data(), 0xfb, 16);  // gives "+" and "/" in standard Base64
  std::memset(dekSet.data() + 16, 0xff, 16);
  SecureBytes set(dekSet);
  auto material = buildDekKeyMaterial(set);
  ASSERT_TRUE(material) << material.error().message();
  // The identifier is the URL-safe Base64 of the first 32 bytes of the record, padding kept. Three
  // bytes of 0xfb give -_v7, where the standard alphabet would give +/v7, and 32 bytes make 44
  // characters.
  EXPECT_EQ(material->ID, "-_v7-_v7-_v7-_v7-_v7-_____________________8=");
  EXPECT_EQ(material->ID.size(), 44u);
  EXPECT_EQ(material->PrivateKey.view(), dekSet.substr(32, 32));
  // The private key must be a copy of its own, not a view into the set, so that it outlives the
  // set it was taken from.
  EXPECT_NE(material->PrivateKey.data(), set.data() + 32);
  ASSERT_TRUE(material->PublicKey);
  EXPECT_EQ(std::string(material->PublicKey->begin(), material->PublicKey->end()),
            dekSet.substr(64, 32));
}

// The check seals a text to the public key and opens it with the private key, which works only if
// the two belong together. The bad inputs each get past the earlier checks to reach their own
// message.
TEST(DekRoundTrip, SelfTestPassesOnlyForAMatchingPair) {
  std::string first = testing::NewDekSet(1);
  std::string second = testing::NewDekSet(1);
  auto material = buildDekKeyMaterial(SecureBytes(first));
  ASSERT_TRUE(material);
  // Counted after the material is built, because the material itself holds a guarded private key
  // that stays alive.
  size_t guardedBefore = LiveGuardedAllocations();
  EXPECT_TRUE(validateDEKRoundTrip(&*material));
  // Sealed bytes, private-key copy and opened text: all released.
  EXPECT_EQ(LiveGuardedAllocations(), guardedBefore);

  dekKeyMaterial noPublicKey;
  noPublicKey.PrivateKey = SecureBytes(32);
  // This one does have a public key, so that the length check answers and not the one for absent
  // material.
  dekKeyMaterial shortKey;
  shortKey.PrivateKey = SecureBytes(31);
  shortKey.PublicKey = material->PublicKey;
  dekKeyMaterial mismatched;
  // Both keys have the right length but come from different sets, so nothing short of the
  // decryption can notice.
  mismatched.PrivateKey = SecureBytes(std::string_view(second).substr(32, 32));
  mismatched.PublicKey = material->PublicKey;
  struct Case {
    const char* name;
    const dekKeyMaterial* material;
    const char* message;
  } cases[] = {
      {"none", nullptr, "invalid DEK key material"},
      {"no public key", &noPublicKey, "invalid DEK key material"},
      {"short private key", &shortKey, "invalid private key length: 31"},
      {"keys of two pairs", &mismatched, "decrypt failed: invalid DEK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validateDEKRoundTrip(c.material);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.message);
  }
}

// Opening the box with libsodium's own call proves the format; sealing and opening with the
// project's code alone could agree on a wrong one.
TEST(DekRoundTrip, SealedBoxOpensWithLibsodiumItself) {
  std::string pair = testing::NewDekSet(1);
  std::array<unsigned char, 32> publicKey{};
  std::memcpy(publicKey.data(), pair.data() + 64, 32);
  auto sealed = SealAnonymous("nineteen byte text!", publicKey);
  ASSERT_TRUE(sealed);
  // A sealed box is longer than its text by 48 bytes, a 32-byte one-time public key and a 16-byte
  // tag, so 19 bytes become 67.
  ASSERT_EQ(sealed->size(), 19u + 48u);
  unsigned char opened[19];
  ASSERT_EQ(crypto_box_seal_open(opened, sealed->data(), sealed->size(), publicKey.data(),
                                 reinterpret_cast<const unsigned char*>(pair.data() + 32)),
            0);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(opened), 19), "nineteen byte text!");
}

TEST(DekSecrets, OneSecretPerWholeRecordInOrder) {
  // Three records and half of another, 338 bytes: the 50 left over give no Secret and no error,
  // whereas OpenDekSet refuses such a length.
  std::string dekSet = testing::NewDekSet(3) + std::string(50, 'x');
  // With 0xff throughout, the first identifier starts with an underscore and ends with an equals
  // sign, the hardest case for the label below.
  std::memset(dekSet.data(), 0xff, 32);
  auto secrets = GenerateDekSecretObject(SecureBytes(dekSet));
  ASSERT_TRUE(secrets) << secrets.error().message();
  ASSERT_EQ(secrets->size(), 3u);
  const std::string prefix(appliance::kLabelPrefix);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Json secret = Parse(std::string((*secrets)[i].view()));
    std::string record = dekSet.substr(i * 96, 96);
    auto material = buildDekKeyMaterial(SecureBytes(record));
    ASSERT_TRUE(material);
    std::string secretId = material->ID;
    // A Kubernetes label value may not contain an equals sign, must begin and end with a letter or
    // digit, and may have 63 characters at most. Hence the dot for the padding and the 0- and -0
    // around it: 2 + 44 + 2 = 48. The id under data keeps its equals sign.
    std::replace(secretId.begin(), secretId.end(), '=', '.');
    EXPECT_EQ(
        secret["metadata"],
        Parse(R"({"generateName":"crypto-secret-","namespace":"tarnwick","labels":{")" + prefix +
              R"(/owner":"crypto-svc",")" + prefix + R"(/secret-id":"0-)" + secretId + R"(-0"}})"));
    EXPECT_EQ(secret["metadata"]["labels"][prefix + "/secret-id"].get<std::string>().size(), 48u);
    EXPECT_EQ(secret["apiVersion"], "v1");
    EXPECT_EQ(secret["kind"], "Secret");
    EXPECT_EQ(secret["type"], "Opaque");
    EXPECT_EQ(DecodeBase64(secret["data"]["id"]), material->ID);
    EXPECT_EQ(DecodeBase64(secret["data"]["privateKey"]), record.substr(32, 32));
    EXPECT_EQ(DecodeBase64(secret["data"]["publicKey"]), record.substr(64, 32));
    // Values under data are Base64 text, so the flag is the encoded word false, not a JSON
    // boolean.
    EXPECT_EQ(secret["data"]["singleUse"], Base64Of("false"));
  }
  // Spelled out by hand, since the label expected in the loop is computed from the same material.
  EXPECT_THAT(Parse(std::string((*secrets)[0].view()))["metadata"]["labels"][prefix + "/secret-id"]
                  .get<std::string>(),
              ::testing::EndsWith(".-0"));
}

TEST(DekSecrets, InsertedBeforeTheLastObject) {
  std::string dekSet = testing::NewDekSet(3);
  // Taken before the set is wrapped: that temporary is gone when the call's statement ends, so the
  // counts must be equal.
  size_t guardedBefore = LiveGuardedAllocations();
  auto edited = addDekSecretToBootstrapObjects(
      R"([{"kind":"Namespace","metadata":{"name":"tn"}},7,{"kind":"Service","metadata":{"name":"last"}}])",
      SecureBytes(dekSet));
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ(LiveGuardedAllocations(), guardedBefore);
  Json list = Parse(*edited);
  // The bare 7 is no object, yet it keeps its place. The new Secrets carry generateName and no
  // name, which is why Names shows them with a trailing hyphen.
  EXPECT_THAT(Names(list),
              ElementsAre("Namespace/tn", "7", "Secret/crypto-secret-", "Secret/crypto-secret-",
                          "Secret/crypto-secret-", "Service/last"));
  // The Secrets start at index 2 and follow the order of the records.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(DecodeBase64(list[2 + i]["data"]["privateKey"]), dekSet.substr(i * 96 + 32, 32));
  }
  auto broken = addDekSecretToBootstrapObjects("{", SecureBytes(dekSet));
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), HasSubstr("failed to decode bootstrap objects"));
}

}  // namespace
}  // namespace brev
