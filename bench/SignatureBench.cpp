// What checking a release's signature adds to a flash (goal: under 5 ms for
// examples/large.upd), and what it costs for the largest update file there
// can be (kLargestUpdateFile bytes: ten blocks of DATA_BUFFER_SIZE bytes,
// each byte written "0xAB" on a line of its own). The key pair and the
// signatures, in minisign's formats, are made here with libsodium.
//
//   Check/...        CheckSignature on the bytes in memory: parse, hash, verify
//   ReadRelease/...  the file and its signature read from disk, then checked
//   Sha256/...       for comparison: the digest every flash already takes

#include "signature/Release.h"
#include "updatefile/Sha256.h"
#include "updatefile/UpdateFile.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string Base64(const std::vector<uint8_t>& bytes)
{
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();
    return text;
}

// A key pair, its public key file and minisign signatures made with it.
struct Signer {
    uint8_t pk[crypto_sign_PUBLICKEYBYTES];
    uint8_t sk[crypto_sign_SECRETKEYBYTES];
    uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    Signer()
    {
        if (sodium_init() < 0)
            throw std::runtime_error("sodium_init failed");
        crypto_sign_keypair(pk, sk);
    }
    std::string PublicKeyFile() const
    {
        std::vector<uint8_t> key{'E', 'd'};
        key.insert(key.end(), id, id + 8);
        key.insert(key.end(), pk, pk + sizeof pk);
        return "untrusted comment: minisign public key 0807060504030201\n" + Base64(key) + "\n";
    }
    std::string Sign(const std::string& file, bool prehashed) const
    {
        uint8_t sig[crypto_sign_BYTES];
        if (prehashed) {
            uint8_t hash[crypto_generichash_BYTES_MAX];
            crypto_generichash(hash, sizeof hash, reinterpret_cast<const uint8_t*>(file.data()), file.size(), nullptr,
                               0);
            crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
        } else {
            crypto_sign_detached(sig, nullptr, reinterpret_cast<const uint8_t*>(file.data()), file.size(), sk);
        }
        const std::string comment = "Bench firmware, approved for the benchmark";
        std::vector<uint8_t> global(sig, sig + sizeof sig);
        global.insert(global.end(), comment.begin(), comment.end());
        uint8_t globalSig[crypto_sign_BYTES];
        crypto_sign_detached(globalSig, nullptr, global.data(), global.size(), sk);
        std::vector<uint8_t> line{'E', prehashed ? uint8_t{'D'} : uint8_t{'d'}};
        line.insert(line.end(), id, id + 8);
        line.insert(line.end(), sig, sig + sizeof sig);
        return "untrusted comment: signature from the benchmark\n" + Base64(line) + "\ntrusted comment: " + comment +
               "\n" + Base64(std::vector<uint8_t>(globalSig, globalSig + sizeof globalSig)) + "\n";
    }
};

const Signer& TheSigner()
{
    static const Signer signer;
    return signer;
}

const TrustStore& TheStore()
{
    static const TrustStore store = [] {
        TrustStore s;
        s.AddKeys(TheSigner().PublicKeyFile(), "bench.pub");
        return s;
    }();
    return store;
}

std::string LargestUpdateFile()
{
    std::string text = "Firmwareupdate-Fileformat-V1.00\r\n0A\r\n";
    char field[32];
    for (unsigned t = 1; t <= MAX_TARGETS; ++t) {
        std::snprintf(field, sizeof field, "%02X", t);
        text += std::string(field) + " Application number " + std::to_string(t) + "\r\n";
    }
    uint32_t seed = 1;
    for (unsigned t = 1; t <= MAX_TARGETS; ++t) {
        std::snprintf(field, sizeof field, "%02X\r\n%08zX\r\n", t, DATA_BUFFER_SIZE);
        text += field;
        // Records of 256 data bytes and one shorter record that fills the block.
        size_t left = DATA_BUFFER_SIZE;
        while (left > 0) {
            const size_t length = std::min<size_t>(left - 2, 256);
            const auto put = [&](unsigned byte) {
                std::snprintf(field, sizeof field, "0x%02X\r\n", byte);
                text += field;
            };
            put(static_cast<unsigned>(length >> 8));
            put(static_cast<unsigned>(length & 0xFF));
            for (size_t i = 0; i < length; ++i)
                put((seed = seed * 1103515245u + 12345u) >> 24);
            left -= length + 2;
        }
    }
    text += "00\r\n";
    if (text.size() > kLargestUpdateFile)
        throw std::runtime_error("the largest file came out too large");
    text.resize(kLargestUpdateFile, '\n'); // white space after the end marker is never read
    return text;
}

// A release on disk for the life of the program: the file and FILE.minisig.
class ReleaseFiles {
public:
    ReleaseFiles(const std::string& name, std::string bytes, bool prehashed) : m_bytes(std::move(bytes))
    {
        char dir[] = "/tmp/signature-bench-XXXXXX";
        if (!::mkdtemp(dir))
            throw std::runtime_error("mkdtemp failed");
        m_dir = dir;
        m_path = m_dir + "/" + name;
        m_signature = TheSigner().Sign(m_bytes, prehashed);
        std::ofstream(m_path, std::ios::binary) << m_bytes;
        std::ofstream(m_path + ".minisig", std::ios::binary) << m_signature;
    }
    ~ReleaseFiles()
    {
        ::unlink((m_path + ".minisig").c_str());
        ::unlink(m_path.c_str());
        ::rmdir(m_dir.c_str());
    }
    const std::string& Bytes() const { return m_bytes; }
    const std::string& Signature() const { return m_signature; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_bytes;
    std::string m_dir;
    std::string m_path;
    std::string m_signature;
};

std::string ExampleFile()
{
    std::ifstream in(std::string(UPDATER_EXAMPLES_DIR) + "/large.upd", std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.empty())
        throw std::runtime_error("cannot read examples/large.upd");
    return bytes;
}

// Index: 0 large.upd, 1 the largest file; prehashed (ED) or legacy (Ed).
const ReleaseFiles& Files(int which, bool prehashed)
{
    static const ReleaseFiles large[2] = {{"large.upd", ExampleFile(), false}, {"large.upd", ExampleFile(), true}};
    static const ReleaseFiles largest[2] = {{"largest.upd", LargestUpdateFile(), false},
                                            {"largest.upd", LargestUpdateFile(), true}};
    return (which == 0 ? large : largest)[prehashed ? 1 : 0];
}

void Require(const SignatureVerdict& v)
{
    if (v.status != SignatureVerdict::Status::Signed)
        throw std::runtime_error("not signed: " + v.message);
}

void BM_Check(benchmark::State& state)
{
    const ReleaseFiles& f = Files(static_cast<int>(state.range(0)), state.range(1) != 0);
    const SignatureFile signature = SignatureFromBytes(f.Path() + ".minisig", f.Signature());
    for (auto _ : state) {
        const SignatureVerdict v = CheckSignature(f.Bytes(), f.Path(), signature, TheStore(), false);
        Require(v);
        benchmark::DoNotOptimize(v.keyId.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.Bytes().size()));
    state.SetLabel(state.range(0) == 0 ? "large.upd" : "largest file");
}

void BM_ReadRelease(benchmark::State& state)
{
    const ReleaseFiles& f = Files(static_cast<int>(state.range(0)), true);
    for (auto _ : state) {
        const Release r = ReadRelease(f.Path(), TheStore(), false);
        Require(r.verdict);
        benchmark::DoNotOptimize(r.file.bytes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.Bytes().size()));
    state.SetLabel(state.range(0) == 0 ? "large.upd" : "largest file");
}

void BM_Sha256(benchmark::State& state)
{
    const ReleaseFiles& f = Files(static_cast<int>(state.range(0)), true);
    for (auto _ : state)
        benchmark::DoNotOptimize(Sha256::Hex(f.Bytes()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.Bytes().size()));
    state.SetLabel(state.range(0) == 0 ? "large.upd" : "largest file");
}

} // namespace

// Args: {0 large.upd | 1 the largest file, 1 prehashed (ED) | 0 legacy (Ed)}.
BENCHMARK(BM_Check)->ArgNames({"file", "prehashed"})->ArgsProduct({{0, 1}, {1, 0}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRelease)->ArgName("file")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256)->ArgName("file")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
