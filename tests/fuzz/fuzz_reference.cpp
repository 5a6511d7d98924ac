#include "fuzz_reference.h"

#include <openssl/evp.h>

#include <json/json.h>

#include <cstring>
#include <exception>
#include <memory>

namespace fuzz_ref {

namespace {

std::optional<std::string> stringMember(const Json::Value& root, const char* name) {
  if (!root.isMember(name) || !root[name].isString()) return std::nullopt;
  return root[name].asString();  // all of it: a NUL ("\u0000") is not Base64
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::string encodeBase64(const Bytes& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Missing bytes of the last group count as zero bits: a lone 0x41 makes v 0x410000, digits 16
    // and 16, so "QQ==".
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= bytes[i + 2];
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

std::optional<Parameters> readDocument(const char* text) {
  Json::Value root;
  try {
    Json::Reader reader;
    if (!reader.parse(text, text + std::strlen(text), root, true)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // nested too deep
  }
  if (!root.isObject()) return std::nullopt;
  const auto keyText = stringMember(root, "encryptKey");
  const auto ivText = stringMember(root, "encryptIv");
  if (!keyText || !ivText) return std::nullopt;
  auto key = decodeBase64(*keyText);
  auto iv = decodeBase64(*ivText);
  if (!key || !iv) return std::nullopt;
  // The lower bounds matter to transform, which has OpenSSL read 16 key and 12 IV bytes through
  // bare pointers.
  if (key->size() < 16 || key->size() > 32 || iv->size() < 12 || iv->size() > 32)
    return std::nullopt;
  return Parameters{std::move(*key), std::move(*iv)};
}

Bytes transform(const Parameters& params, const uint8_t* payload, size_t length) {
  Bytes out(length);
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  // The cipher must be set before the IV length, and the length before the IV is read. No tag is
  // computed, as only the ciphertext is compared.
  FUZZ_CHECK(
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
          EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
          EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, params.key.data(), params.iv.data()) == 1,
      "reference cipher setup");
  // An empty vector's data() may be null, and OpenSSL takes a null output as a request to add
  // authenticated data.
  if (length > 0) {
    FUZZ_CHECK(EVP_EncryptUpdate(ctx.get(), out.data(), &written, payload,
                                 static_cast<int>(length)) == 1 &&
                   static_cast<size_t>(written) == length,
               "reference cipher update");
  }
  return out;
}

std::string documentFor(const Parameters& params) {
  // Base64 digits need no JSON escaping, so plain joining is enough.
  return "{\"encryptKey\":\"" + encodeBase64(params.key) + "\",\"encryptIv\":\"" +
         encodeBase64(params.iv) + "\"}";
}

Bytes Input::bytes(size_t n) {
  // The inner min keeps the subtraction from wrapping. With 10 bytes, position 8 and n 5, take is
  // 2.
  const size_t take = std::min(n, size_ - std::min(pos_, size_));
  Bytes out(data_ + pos_, data_ + pos_ + take);
  pos_ += take;
  return out;
}

void PluginDeleter::operator()(ITRTCPlugin* plugin) const { destoryTRTCPlugin(plugin); }

}  // namespace fuzz_ref
