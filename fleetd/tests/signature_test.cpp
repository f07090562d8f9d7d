// Signatures made by signify (fixtures in data/signify: update.pub signed "bundle" into
// bundle.sig, other.pub into bundle.other.sig).
#include "signature.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "temp_dir.h"

namespace fleetd {
namespace {

// ORSO_SOURCE_DIR must expand to a string literal, since it is joined to the path by
// adjacent-literal concatenation.
const std::string kData = ORSO_SOURCE_DIR "/fleetd/tests/data/signify/";

// Reads the fixture whole in binary mode. A missing file gives an empty string, not an error, so
// it surfaces later as a failed parse or mismatch.
std::string fixture(const std::string& name) {
    std::ifstream in(kData + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The span views the string's own buffer, so the string must outlive it. A temporary passed
// straight into the verify call lives to the end of that full expression.
std::span<const unsigned char> bytes(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// read_public_key returns an error that is false on success, so EXPECT_FALSE checks the load. On
// failure the test is marked failed, but the key is still returned.
SigningKey update_key() {
    SigningKey key;
    EXPECT_FALSE(read_public_key(kData + "update.pub", key));
    return key;
}

TEST(Signature, SignifySignatureOfTheBundleVerifies) {
    const std::string message = fixture("bundle");
    // The in-memory and the file-reading check must both accept the same signature over the same
    // bytes.
    EXPECT_FALSE(verify_signature(update_key(), fixture("bundle.sig"), bytes(message)));
    EXPECT_FALSE(verify_file_signature(update_key(), fixture("bundle.sig"), kData + "bundle"));
}

TEST(Signature, AnotherKeysSignatureIsRefusedByItsKeyNumber) {
    const orso::Error err = verify_signature(update_key(), fixture("bundle.other.sig"), bytes(fixture("bundle")));
    ASSERT_TRUE(err);
    // rfind from position 0 only tests that the message starts with the prefix; the key number
    // printed after it is not checked.
    EXPECT_EQ(err.message().rfind("signed by another key (key number ", 0), 0u) << err.message();
}

TEST(Signature, AChangedBundleDoesNotMatch) {
    // A one-byte change, a case change and an empty message all give the same mismatch error.
    for (std::string message : {std::string("bundle bytes!\n"), std::string("Bundle bytes\n"), std::string()}) {
        const orso::Error err = verify_signature(update_key(), fixture("bundle.sig"), bytes(message));
        EXPECT_EQ(err.message(), "the signature does not match") << message;
    }
}

TEST(Signature, TheOtherKeyCannotPassOffTheUpdateKeysNumber) {
    // A signature by other.pub relabelled with the update key's number still fails the curve check.
    SigningKey forged = update_key();
    SigningKey other;
    ASSERT_FALSE(read_public_key(kData + "other.pub", other));
    // Only the key bytes are replaced, so the key number still matches bundle.sig's, and the
    // refusal has to come from the signature check itself.
    forged.key = other.key;
    EXPECT_EQ(verify_signature(forged, fixture("bundle.sig"), bytes(fixture("bundle"))).message(),
              "the signature does not match");
}

TEST(Signature, MalformedFilesSayWhatIsWrong) {
    // Splits the valid signature after its first newline into the comment line and the base64
    // line, which the cases below truncate, drop or replace.
    const std::string sig = fixture("bundle.sig");
    const std::string comment = sig.substr(0, sig.find('\n') + 1);
    const std::string data = sig.substr(comment.size());
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"", "not a signify signature: no \"untrusted comment: \" line"},
        {data, "not a signify signature: no \"untrusted comment: \" line"},
        {"untrusted comment: x", "not a signify signature: no line after the comment"},
        {comment, "not a signify signature: not one line of base64 after the comment"},
        {comment + data.substr(0, data.size() - 1), "not a signify signature: not one line of base64 after the comment"},
        {sig + "trailing\n", "not a signify signature: not one line of base64 after the comment"},
        {comment + "RWS!\n", "not a signify signature: illegal base64 data at input byte 3"},
        {comment + "RWRkZGRkZGRkZGRk\n", "not a signify signature: 12 bytes where 74 belong"},
        // 74 bytes that do not begin with "Ed".
        {comment + std::string(96, 'A') + "AAA=\n", "not a signify signature: not an Ed25519 key or signature"},
    };
    // Every case is verified against the real bundle and key, so only the signature text decides
    // the error.
    for (const auto& c : cases) {
        EXPECT_EQ(verify_signature(update_key(), c.text, bytes(fixture("bundle"))).message(), c.error) << c.text;
    }
    SigningKey key;
    // A signature file decodes as far as its 74 bytes and is then refused as a key, which must be
    // 42 bytes.
    EXPECT_EQ(parse_public_key(sig, key).message(), "not a signify public key: 74 bytes where 42 belong");
}

TEST(Signature, UnreadableFilesNameThePathAndTheSystemsReason) {
    TempDir dir;
    SigningKey key;
    EXPECT_EQ(read_public_key(dir.file("missing.pub"), key).message(),
              dir.file("missing.pub") + ": no such file or directory");
    // A missing message file is reported by its path plus the system reason, in lower case.
    EXPECT_EQ(verify_file_signature(update_key(), fixture("bundle.sig"), dir.file("missing")).message(),
              dir.file("missing") + ": no such file or directory");
    // An empty key file is read and then refused by the parser, with the path prefixed. An empty
    // message file is verified like any other and simply does not match.
    std::ofstream(dir.file("empty")).close();
    EXPECT_EQ(read_public_key(dir.file("empty"), key).message(),
              dir.file("empty") + ": not a signify public key: no \"untrusted comment: \" line");
    EXPECT_EQ(verify_file_signature(update_key(), fixture("bundle.sig"), dir.file("empty")).message(),
              "the signature does not match");
}

}  // namespace
}  // namespace fleetd
