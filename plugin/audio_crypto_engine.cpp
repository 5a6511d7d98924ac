#include "audio_crypto_engine.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <json/json.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>

#include "log_message.h"

using ParameterSet = AudioCryptoEngine::ParameterSet;

// What differs between the two directions: OpenSSL calls and log texts.
struct AudioCryptoEngine::CipherSteps {
  int (*init)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*,
              const unsigned char*);
  int (*update)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);
  CipherCtxPtr ParameterSet::*keyedTemplate;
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
    EVP_EncryptInit_ex,
    EVP_EncryptUpdate,
    &ParameterSet::encryptTemplate,
    "encryptInner EVP_CIPHER_CTX_new fail",
    "encryptInner|EVP_EncryptInit_ex",
    "encryptInner|EVP_CIPHER_CTX_ctrl",
    "encryptInner|EVP_EncryptUpdate",
    "malloc fail when EncryptAudioData",
    "no output buffer when EncryptAudioData",
    "EVP_EncryptUpdate fail when EncryptAudioData",
};

const CipherSteps kDecryptSteps = {
    EVP_DecryptInit_ex,
    EVP_DecryptUpdate,
    &ParameterSet::decryptTemplate,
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

// Puts key and IV into a fresh context. With parameters, the keyed context of
// the set is copied: it was initialised with the 32-byte buffers while the
// default 12-byte IV length was in force, so the first 16 key bytes and the
// first 12 IV bytes are in effect, and it has never run an update, so the
// copy's counter starts at the beginning. Without parameters the cipher gets
// no key and no IV; such frames then fail at the IV-length step.
int32_t installParameters(const CipherSteps& steps, EVP_CIPHER_CTX* ctx,
                          const ParameterSet* params) {
  if (params == nullptr) return steps.init(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  return EVP_CIPHER_CTX_copy(ctx, (params->*steps.keyedTemplate).get());
}

// Status of the IV-length step, ivLength applied after the IV is installed:
// 0 for a length below 1, success otherwise, with the 12-byte IV staying in
// force. OpenSSL 3 would re-read the IV at the new length instead of keeping
// it, so the step's outcome is computed here rather than passed to the cipher.
int32_t ivLengthStatus(int32_t ivLength) { return ivLength >= 1 ? 1 : 0; }

// One cipher run over a whole payload. 1 on success, -1 without a context,
// else the status of the OpenSSL step that failed.
int32_t runCipher(const CipherSteps& steps, const ParameterSet* params, uint8_t* outBuf,
                  int32_t* outLength, const uint8_t* input, int32_t inputLength) {
  const CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    logMessage(LogLevel::Error, kLogTag, "%s", steps.contextFailLine);
    return -1;
  }
  int32_t status = installParameters(steps, ctx.get(), params);
  if (status != 1) {
    LogSslError(steps.initLabel, status);
    return status;
  }
  status = ivLengthStatus(params != nullptr ? params->ivLength : 0);
  if (status != 1) {
    LogSslError(steps.ivLengthLabel, status);
    return status;
  }
  status = steps.update(ctx.get(), outBuf, outLength, input, inputLength);
  if (status != 1) LogSslError(steps.updateLabel, status);
  return status;
}

int32_t encryptInner(const ParameterSet* params, uint8_t* outBuf, int32_t* outLength,
                     const uint8_t* input, int32_t inputLength) {
  return runCipher(kEncryptSteps, params, outBuf, outLength, input, inputLength);
}

int32_t decryptInner(const ParameterSet* params, uint8_t* outBuf, int32_t* outLength,
                     const uint8_t* input, int32_t inputLength) {
  return runCipher(kDecryptSteps, params, outBuf, outLength, input, inputLength);
}

CipherCtxPtr keyedContext(const CipherSteps& steps, const ParameterSet& params) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (ctx && steps.init(ctx.get(), EVP_aes_128_gcm(), nullptr, params.key, params.iv) != 1) {
    ctx.reset();
  }
  return ctx;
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

// The Base64 texts of both members, or null when the document does not parse
// or lacks a string member.
struct MemberTexts {
  const char* key = nullptr;
  const char* iv = nullptr;
};

const char* stringMember(const Json::Value& root, const char* name) {
  const Json::Value* member = root.find(name, name + strlen(name));
  if (member == nullptr || !member->isString()) return nullptr;
  return member->asCString();
}

MemberTexts readMemberTexts(const char* text, Json::Value& root) {
  // The classic reader with its default features: comments allowed, any root
  // accepted, and parsing stops after the first complete value.
  Json::Reader reader;
  if (!reader.parse(text, text + strlen(text), root, true) || !root.isObject()) return {};
  return {stringMember(root, "encryptKey"), stringMember(root, "encryptIv")};
}

}  // namespace

ParameterSet::~ParameterSet() {
  OPENSSL_cleanse(key, sizeof(key));
  OPENSSL_cleanse(iv, sizeof(iv));
}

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
  if (text == nullptr) return false;
  try {
    Json::Value root;  // owns the member texts while they are decoded
    const MemberTexts texts = readMemberTexts(text, root);
    if (texts.key == nullptr || texts.iv == nullptr) return false;

    auto fresh = std::make_unique<ParameterSet>();
    fresh->keyLength = Base64Decode(texts.key, textLength(texts.key), fresh->key);
    fresh->ivLength = Base64Decode(texts.iv, textLength(texts.iv), fresh->iv);
    if (!lengthsAcceptable(fresh->keyLength, fresh->ivLength)) {
      logMessage(LogLevel::Debug, kLogTag,
                 "ParseParameter refused key and iv, keyLength: %d, ivLength: %d",
                 fresh->keyLength, fresh->ivLength);
      return false;
    }
    fresh->encryptTemplate = keyedContext(kEncryptSteps, *fresh);
    fresh->decryptTemplate = keyedContext(kDecryptSteps, *fresh);
    if (!fresh->encryptTemplate || !fresh->decryptTemplate) return false;

    const int32_t keyLength = fresh->keyLength;
    const int32_t ivLength = fresh->ivLength;
    publish(std::move(fresh));
    logMessage(LogLevel::Debug, kLogTag,
               "ParseParameter got key and iv, keyLength: %d, ivLength: %d", keyLength,
               ivLength);
    return true;
  } catch (const std::exception&) {
    // Too deep a document, or no memory: the previous parameters stay.
    return false;
  }
}

void AudioCryptoEngine::publish(std::unique_ptr<ParameterSet> fresh) {
  params_.store(fresh.get());
  paramsGrace_.waitForReaders();
  ownedParams_ = std::move(fresh);  // no frame holds the old set any more
}

bool AudioCryptoEngine::EncryptAudioData(CipherFrame& frame) noexcept {
  return transformFrame(kEncryptSteps, encryptInner, frame);
}

bool AudioCryptoEngine::DecryptAudioData(CipherFrame& frame) noexcept {
  return transformFrame(kDecryptSteps, decryptInner, frame);
}

bool AudioCryptoEngine::transformFrame(const CipherSteps& steps, CipherRoutine inner,
                                       CipherFrame& frame) noexcept {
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

  const GracePeriod::ReadScope scope(paramsGrace_);
  const ParameterSet* params = params_.load();
  int32_t outLength = 0;
  const int32_t status = inner(params, outBuf, &outLength, frame.input, frame.inputLength);
  if (status != 1) {
    logMessage(LogLevel::Error, kLogTag, "%s", steps.frameFailLine);
    // Neither stale memory nor a partial transform may reach the host.
    memset(outBuf, 0, static_cast<size_t>(frame.inputLength));
    return false;
  }
  return true;
}
