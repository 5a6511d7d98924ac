#include "audio_crypto_engine.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>  // BIO_f_base64

#include <json/json.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>

#include "log_message.h"

// What differs between the two directions: the log texts.
struct AudioCryptoEngine::CipherSteps {
  const char* contextFailLine;
  const char* initLabel;
  const char* ivLengthLabel;
  const char* updateLabel;
  const char* allocatorFailLine;
  const char* missingBufferLine;
  const char* frameFailLine;
};

namespace {

using CipherSteps = AudioCryptoEngine::CipherSteps;

const CipherSteps kEncryptSteps = {
    "encryptInner EVP_CIPHER_CTX_new fail",
    "encryptInner|EVP_EncryptInit_ex",
    "encryptInner|EVP_CIPHER_CTX_ctrl",
    "encryptInner|EVP_EncryptUpdate",
    "malloc fail when EncryptAudioData",
    "no output buffer when EncryptAudioData",
    "EVP_EncryptUpdate fail when EncryptAudioData",
};

const CipherSteps kDecryptSteps = {
    "decryptInner EVP_CIPHER_CTX_new fail",
    "decryptInner|EVP_DecryptInit_ex",
    "decryptInner|EVP_CIPHER_CTX_ctrl",
    "decryptInner|EVP_DecryptUpdate",
    "malloc fail when DecryptAudioData",
    "no output buffer when DecryptAudioData",
    "EVP_DecryptUpdate fail when DecryptAudioData",
};

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

void LogSslError(const char* label, int32_t status) {
  char buffer[256];
  ERR_error_string_n(ERR_get_error(), buffer, sizeof(buffer));
  logMessage(LogLevel::Error, kLogTag, "%s, status: %d, get ssl inner err: %s", label, status,
             buffer);
}

// The cipher run of one frame (encryptInner, decryptInner): the payload XOR
// the set's keystream. Without parameters it fails where a GCM context would,
// at the IV-length step with status 0, as the log has always said; longer
// frames report the step of their continuation that failed.
bool runCipher(const CipherSteps& steps, const GcmKeystream* keystream, const uint8_t* input,
               uint8_t* outBuf, int32_t inputLength) {
  if (keystream == nullptr) {
    LogSslError(steps.ivLengthLabel, 0);
    return false;
  }
  const GcmKeystream::Result result =
      keystream->apply(input, outBuf, static_cast<size_t>(inputLength));
  switch (result.failed) {
    case GcmKeystream::Step::None: return true;
    case GcmKeystream::Step::Context:
      logMessage(LogLevel::Error, kLogTag, "%s", steps.contextFailLine);
      break;
    case GcmKeystream::Step::Init: LogSslError(steps.initLabel, result.status); break;
    case GcmKeystream::Step::Update: LogSslError(steps.updateLabel, result.status); break;
  }
  return false;
}

// Counts what the chain still decodes, without keeping it. Negative when the
// rest is not Base64.
int32_t countRemaining(BIO* chain) {
  uint8_t scratch[64];
  int32_t total = 0;
  for (;;) {
    const int n = BIO_read(chain, scratch, sizeof(scratch));
    if (n < 0) {
      total = n;
      break;
    }
    if (n == 0) break;
    total = total > INT32_MAX - n ? INT32_MAX : total + n;
  }
  OPENSSL_cleanse(scratch, sizeof(scratch));
  return total;
}

bool isBase64Digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// OpenSSL's Base64 filter decodes some text that is not Base64 at all (a run
// of "=" gives bytes, "=" inside the text is skipped over), which would turn a
// garbled member into a key. Only the padded RFC 4648 form is taken.
bool isWellFormedBase64(const char* text, int32_t length) {
  if (length % 4 != 0) return false;
  int32_t end = length;
  for (int padding = 0; padding < 2 && end > 0 && text[end - 1] == '='; ++padding) --end;
  return std::all_of(text, text + end, isBase64Digit);
}

bool lengthsAcceptable(int32_t keyLength, int32_t ivLength) {
  const int32_t maxLength = AudioCryptoEngine::kParameterBufferSize;
  return keyLength >= AudioCryptoEngine::kMinKeyLength && keyLength <= maxLength &&
         ivLength >= AudioCryptoEngine::kMinIvLength && ivLength <= maxLength;
}

int32_t textLength(const char* text) {
  return static_cast<int32_t>(std::min<size_t>(strlen(text), INT32_MAX));
}

// Why a text was refused, for the host's log; never any part of the text.
void logRefusal(const char* reason) {
  logMessage(LogLevel::Debug, kLogTag, "ParseParameter refused the text: %s", reason);
}

// The decoded members, wiped once the keystream has been made from them.
struct DecodedParameters {
  uint8_t key[AudioCryptoEngine::kParameterBufferSize] = {};
  uint8_t iv[AudioCryptoEngine::kParameterBufferSize] = {};
  int32_t keyLength = 0;
  int32_t ivLength = 0;
  ~DecodedParameters() {
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(iv, sizeof(iv));
  }
};

// The Base64 texts of both members, or a refusal when the document does not
// parse or lacks a string member.
struct MemberTexts {
  const char* key = nullptr;
  const char* iv = nullptr;
  const char* refusal = nullptr;
};

const char* stringMember(const Json::Value& root, const char* name, const char* missing,
                         const char* notString, const char*& refusal) {
  const Json::Value* member = root.find(name, name + strlen(name));
  if (refusal == nullptr && member == nullptr) refusal = missing;
  if (refusal == nullptr && !member->isString()) refusal = notString;
  return refusal == nullptr ? member->asCString() : nullptr;
}

MemberTexts readMemberTexts(const char* text, Json::Value& root) {
  // The classic reader with its default features: comments allowed, any root
  // accepted, and parsing stops after the first complete value.
  Json::Reader reader;
  MemberTexts texts;
  if (!reader.parse(text, text + strlen(text), root, true)) {
    texts.refusal = "not a JSON document";
  } else if (!root.isObject()) {
    texts.refusal = "the root is not a JSON object";
  } else {
    texts.key = stringMember(root, "encryptKey", "encryptKey is missing",
                             "encryptKey is not a string", texts.refusal);
    texts.iv = stringMember(root, "encryptIv", "encryptIv is missing", "encryptIv is not a string",
                            texts.refusal);
  }
  return texts;
}

// What is wrong with a decoded count, or null when it is usable.
const char* countProblem(int32_t count, int32_t minimum, const char* notBase64,
                         const char* tooShort, const char* tooLong) {
  if (count <= 0) return notBase64;
  if (count < minimum) return tooShort;
  if (count > AudioCryptoEngine::kParameterBufferSize) return tooLong;
  return nullptr;
}

void logLengthRefusal(int32_t keyLength, int32_t ivLength) {
  const char* key = countProblem(keyLength, AudioCryptoEngine::kMinKeyLength,
                                 "encryptKey decodes to nothing (empty or not Base64)",
                                 "encryptKey decodes to fewer than 16 bytes",
                                 "encryptKey decodes to more than 32 bytes");
  const char* iv = countProblem(ivLength, AudioCryptoEngine::kMinIvLength,
                                "encryptIv decodes to nothing (empty or not Base64)",
                                "encryptIv decodes to fewer than 12 bytes",
                                "encryptIv decodes to more than 32 bytes");
  logMessage(LogLevel::Debug, kLogTag,
             "ParseParameter refused key and iv, keyLength: %d, ivLength: %d: %s%s%s", keyLength,
             ivLength, key != nullptr ? key : "", key != nullptr && iv != nullptr ? "; " : "",
             iv != nullptr ? iv : "");
}

}  // namespace

int32_t AudioCryptoEngine::Base64Decode(const char* text, int32_t length, uint8_t* out) {
  if (text == nullptr || out == nullptr) return -1;
  if (!isWellFormedBase64(text, length)) return 0;  // nothing decodes
  BioPtr chain(BIO_new(BIO_f_base64()));
  if (!chain) return -1;
  BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
  BIO* source = BIO_new_mem_buf(text, length);
  if (source == nullptr) return -1;
  BIO_push(chain.get(), source);  // the chain frees it

  // A decoded form is never longer than its text, so this one read takes all
  // of it whenever it fits the buffer; anything beyond is only counted.
  const int first = BIO_read(chain.get(), out, std::min(length, kParameterBufferSize));
  if (first <= 0) return first;
  const int32_t rest = countRemaining(chain.get());
  return rest < 0 ? rest : first + rest;
}

bool AudioCryptoEngine::ParseParameter(const char* text) noexcept {
  if (text == nullptr) {
    logRefusal("no text (null)");
    return false;
  }
  try {
    Json::Value root;  // owns the member texts while they are decoded
    const MemberTexts texts = readMemberTexts(text, root);
    if (texts.refusal != nullptr) {
      logRefusal(texts.refusal);
      return false;
    }

    auto fresh = std::make_unique<DecodedParameters>();
    fresh->keyLength = Base64Decode(texts.key, textLength(texts.key), fresh->key);
    fresh->ivLength = Base64Decode(texts.iv, textLength(texts.iv), fresh->iv);
    if (!lengthsAcceptable(fresh->keyLength, fresh->ivLength)) {
      logLengthRefusal(fresh->keyLength, fresh->ivLength);
      return false;
    }
    // Made here, on the control thread, before any frame can see it.
    std::unique_ptr<GcmKeystream> keystream = GcmKeystream::create(fresh->key, fresh->iv);
    if (!keystream) {
      logRefusal("the cipher could not be keyed");
      return false;
    }
    if (!publish(std::move(keystream))) {
      logRefusal("out of memory");
      return false;
    }
    logMessage(LogLevel::Debug, kLogTag,
               "ParseParameter got key and iv, keyLength: %d, ivLength: %d", fresh->keyLength,
               fresh->ivLength);
    return true;
  } catch (const Json::Exception&) {
    logRefusal("not a JSON document (nested too deep)");
    return false;
  } catch (const std::exception&) {
    // No memory: the previous parameters stay.
    logRefusal("out of memory");
    return false;
  }
}

// Frames that still hold the set before keep it until the grace period
// releases it; nothing here waits for them.
bool AudioCryptoEngine::publish(std::unique_ptr<GcmKeystream> fresh) noexcept {
  if (!grace_.reserveRetirement()) return false;
  keystream_.store(fresh.get());
  grace_.retire(std::move(ownedKeystream_));
  ownedKeystream_ = std::move(fresh);
  grace_.collect();
  return true;
}

bool AudioCryptoEngine::EncryptAudioData(CipherFrame& frame) noexcept {
  return transformFrame(kEncryptSteps, frame);
}

bool AudioCryptoEngine::DecryptAudioData(CipherFrame& frame) noexcept {
  return transformFrame(kDecryptSteps, frame);
}

bool AudioCryptoEngine::transformFrame(const CipherSteps& steps, CipherFrame& frame) noexcept {
  if (!enabled_.load()) return false;
  if (frame.input == nullptr || frame.inputLength < 0) return false;
  const OutputAllocator allocator = allocator_.load();
  if (allocator == nullptr) return false;

  uint8_t* outBuf = nullptr;
  if (!allocator(frame.input, &outBuf, frame.inputLength)) {
    logMessage(LogLevel::Error, kLogTag, "%s", steps.allocatorFailLine);
    return false;
  }
  if (outBuf == nullptr) {
    logMessage(LogLevel::Error, kLogTag, "%s", steps.missingBufferLine);
    return false;
  }

  const GcmKeystream* keystream = keystream_.load();  // held by the caller's read scope
  if (!runCipher(steps, keystream, frame.input, outBuf, frame.inputLength)) {
    logMessage(LogLevel::Error, kLogTag, "%s", steps.frameFailLine);
    // Neither stale memory nor a partial transform may reach the host.
    memset(outBuf, 0, static_cast<size_t>(frame.inputLength));
    return false;
  }
  return true;
}
