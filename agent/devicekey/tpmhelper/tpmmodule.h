// The TPM operations of the device key: what the TPM helper process
// ("vorn-tpm", agent/devicekey/tpmhelper/tpmhelperprotocol.h) runs for the
// agent, one session per process. Plain functions over caller-owned buffers,
// for the helper only moves their bytes over its protocol; nothing loads them
// as a shared object. Every text output is a NUL-terminated buffer the caller
// owns.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::tpm {

// Large enough for a P-256 SubjectPublicKeyInfo (91 bytes) and an ECDSA
// signature in DER (at most 72 bytes).
constexpr size_t kMaxSpki = 128;
constexpr size_t kMaxSignature = 80;
// A TPM2B_PUBLIC or TPM2B_PRIVATE as the TPM marshals it.
constexpr size_t kMaxBlobPart = 1024;

struct Session;

// Connects to the TPM named by the TCTI configuration string and derives
// the owner hierarchy's storage primary key from the standard template.
// Every TPM command waits at most 'timeoutMs'. Returns a session, or
// NULL with a sentence in 'error'.
Session* Open(const char* tcti, int32_t timeoutMs, char* error, size_t errorSize);

// Loads a key created earlier under that primary key, from its public
// and private parts as the TPM returned them. 0 on success with the key's
// SubjectPublicKeyInfo (DER) in 'spki'; -1 with 'error' when the parts do
// not parse or the TPM itself refuses them (made by another TPM, or by
// this one before it was cleared, or from another template: see
// SigningKeyTemplate in tpmmodule.cpp); -2 with 'error' when the TPM could not
// be asked (no answer in time, a connection error), which says nothing
// about the key.
int Load(Session* session, const uint8_t* publicPart, size_t publicSize, const uint8_t* privatePart,
         size_t privateSize, uint8_t* spki, size_t* spkiSize, char* error, size_t errorSize);

// Creates and loads a new P-256 signing key. 0 on success with both
// parts (each at most kMaxBlobPart bytes) and the
// SubjectPublicKeyInfo; -1 with 'error' otherwise.
int Create(Session* session, uint8_t* publicPart, size_t* publicSize, uint8_t* privatePart,
           size_t* privateSize, uint8_t* spki, size_t* spkiSize, char* error, size_t errorSize);

// Signs a SHA-256 digest with the loaded key: an ECDSA signature in DER.
int Sign(Session* session, const uint8_t digest[32], uint8_t* signature, size_t* signatureSize,
         char* error, size_t errorSize);

// Flushes what the session loaded into the TPM and disconnects. NULL is
// accepted.
void Close(Session* session);

}  // namespace vorn::tpm
