/*
 * Runs WireGuard's Noise_IKpsk2 handshake for one peer. Each create or consume step copies the
 * stored chaining key and hash into a SymmetricState, mixes the message's ephemeral key,
 * Diffie-Hellman results and sealed fields into that copy, and writes it back to chain_ and hash_
 * only after every check passed. The initiator calls create_initiation and then consume_response;
 * the responder calls consume_initiation and then create_response, which refuses to run in any
 * other state. Both final steps end in derive, which splits the chaining key into the two
 * transport keys and clears the handshake.
 */
#include "wireguard/noise.h"

#include <algorithm>
#include <cstring>

#include "wireguard/crypto.h"

namespace pomu::wg {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The chaining key and hash of a handshake in progress, worked on as a copy so that a
// message that fails half-way leaves the handshake as it was.
struct SymmetricState {
  // The Noise chaining key C, fed into every KDF below.
  Hash chain;
  // The transcript hash H, used as associated data for each seal and open.
  Hash hash;

  // The copy holds secrets too, so it is wiped on every return path, including failures.
  ~SymmetricState() {
    wipe(chain);
    wipe(hash);
  }

  void mix_hash(std::span<const std::uint8_t> data) { hash = wg::hash(hash, data); }

  // C = KDF1(C, input)
  void mix_key(std::span<const std::uint8_t> input) {
    // kdf takes chain as its key and also writes chain as its first output; the in-place KDF3 test
    // checks that this aliasing gives the same result as separate outputs.
    Hash* outs[] = {&chain};
    kdf(chain, input, outs);
  }

  // (C, k) = KDF2(C, input)
  void mix_key(std::span<const std::uint8_t> input, Hash& key) {
    Hash* outs[] = {&chain, &key};
    kdf(chain, input, outs);
  }

  // (C, tau, k) = KDF3(C, psk); H = HASH(H || tau)
  void mix_key_and_hash(std::span<const std::uint8_t> psk, Hash& key) {
    Hash tau;
    Hash* outs[] = {&chain, &tau, &key};
    kdf(chain, psk, outs);
    mix_hash(tau);
    wipe(tau);
  }
};

// Whether a DH with this private key and peer value gives a usable secret, into `out`.
bool mix_dh(SymmetricState& s, std::span<const std::uint8_t, 32> priv,
            std::span<const std::uint8_t, 32> pub, Hash* key) {
  Hash shared;
  // dh fails when the shared secret is all zero, as with a peer value of small order; nothing is
  // mixed in then.
  if (!dh(shared, priv, pub)) return false;
  // With a key output this is KDF2 and yields an AEAD key; without one it is KDF1 and only
  // advances the chain.
  if (key != nullptr) {
    s.mix_key(shared, *key);
  } else {
    s.mix_key(shared);
  }
  wipe(shared);
  return true;
}

}  // namespace

Timestamp tai64n(std::chrono::nanoseconds unix_time) {
  // 0x400000000000000a is 2^62 + 10, the TAI64 label of Unix second zero, to which the Unix
  // seconds are added.
  constexpr std::uint64_t kTai64Base = 0x400000000000000aull;
  constexpr std::uint32_t kWhitenerMask = 0x1000000 - 1;
  // floor rather than truncation keeps the nanoseconds non-negative for times before 1970.
  const auto secs = std::chrono::floor<std::chrono::seconds>(unix_time);
  const std::uint64_t s = kTai64Base + static_cast<std::uint64_t>(secs.count());
  // Clears the low 24 bits: 123,456,789 ns becomes 7 × 16,777,216 = 117,440,512 ns.
  const auto nanos = static_cast<std::uint32_t>((unix_time - secs).count()) & ~kWhitenerMask;
  Timestamp out;
  // Eight big-endian bytes of seconds, then four big-endian bytes of nanoseconds, so that
  // comparing the bytes compares the times.
  for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = std::uint8_t(nanos >> (24 - 8 * i));
  return out;
}

Keypair::~Keypair() {
  wipe(send_key);
  wipe(receive_key);
}

Handshake::Handshake(const SecretKey& private_key, const PublicKey& peer_public,
                     const std::optional<SecretKey>& preshared)
    : private_key_(private_key), peer_public_(peer_public) {
  our_public_ = public_key(private_key_);
  if (preshared) preshared_ = *preshared;
  // Computed once per peer; when it fails valid() reports false.
  static_static_ok_ = dh(static_static_, private_key_.bytes(), peer_public_);
  initial_chain_ = hash(bytes_of(kConstruction));
  // Shared by both directions; only the static key hashed in next differs, which is always the
  // responder's.
  const Hash h = hash(initial_chain_, bytes_of(kIdentifier));
  initial_hash_to_peer_ = hash(h, peer_public_);
  initial_hash_to_us_ = hash(h, our_public_);
}

Handshake::~Handshake() {
  clear();
  wipe(static_static_);
}

void Handshake::clear() {
  state_ = State::kNone;
  wipe(chain_);
  wipe(hash_);
  // Assigning a fresh SecretKey wipes the old ephemeral bytes before replacing them.
  ephemeral_private_ = SecretKey();
}

PublicKey Handshake::new_ephemeral(const KeyLogHook& hook) {
  ephemeral_private_ = generate_private_key();
  // The hook, when set, receives every secret needed to decrypt this handshake, including the new
  // ephemeral private key.
  if (hook) {
    hook(HandshakeKeys{private_key_.bytes(), peer_public_, ephemeral_private_.bytes(),
                       preshared_.bytes()});
  }
  return public_key(ephemeral_private_);
}

void Handshake::create_initiation(std::span<std::uint8_t> out, std::uint32_t local_index,
                                  const Timestamp& timestamp, const KeyLogHook& hook) {
  // Starts from the precomputed state in which the peer is the responder.
  SymmetricState s{initial_chain_, initial_hash_to_peer_};
  const PublicKey ephemeral_public = new_ephemeral(hook);

  store_header(out.data(), MessageType::kInitiation);
  store_le32(out.data() + initiation::kSender, local_index);
  std::memcpy(out.data() + initiation::kEphemeral, ephemeral_public.data(), kKeySize);
  s.mix_key(ephemeral_public);
  s.mix_hash(ephemeral_public);

  Hash key;
  // The peer's key was checked at creation, so these DHs cannot give zero.
  mix_dh(s, ephemeral_private_.bytes(), peer_public_, &key);
  auto sealed_static = out.subspan(initiation::kStatic, kKeySize + kAeadTagSize);
  // Counter 0 with the running hash as associated data binds the sealed static key to everything
  // mixed in so far.
  aead_seal(sealed_static, key, 0, our_public_, s.hash);
  s.mix_hash(sealed_static);

  // Reuses `key` as the KDF2 output; the static-static secret was computed once at construction.
  s.mix_key(static_static_, key);
  auto sealed_time = out.subspan(initiation::kTimestamp, kTimestampSize + kAeadTagSize);
  aead_seal(sealed_time, key, 0, timestamp, s.hash);
  s.mix_hash(sealed_time);
  wipe(key);

  // Committed only after the whole message is written, so a later consume_response continues from
  // this state.
  chain_ = s.chain;
  hash_ = s.hash;
  local_index_ = local_index;
  state_ = State::kInitiationSent;
}

std::optional<TunnelError> Handshake::consume_initiation(std::span<const std::uint8_t> message,
                                                         std::chrono::nanoseconds now) {
  // Here we are the responder, so the hash starts from our own public key.
  SymmetricState s{initial_chain_, initial_hash_to_us_};
  const auto ephemeral = message.subspan<initiation::kEphemeral, kKeySize>();
  s.mix_key(ephemeral);
  s.mix_hash(ephemeral);

  Hash key;
  // The ephemeral comes from the network, so a value of small order fails here and is reported
  // like any decryption failure.
  if (!mix_dh(s, private_key_.bytes(), ephemeral, &key)) return TunnelError::kDecryptionFailed;
  PublicKey initiator_static;
  const auto sealed_static = message.subspan(initiation::kStatic, kKeySize + kAeadTagSize);
  const bool opened = aead_open(initiator_static, key, 0, sealed_static, s.hash);
  // Wiped before testing the result, so the key is wiped on both paths.
  wipe(key);
  if (!opened) return TunnelError::kDecryptionFailed;
  // The initiator's static key must be the one peer this Handshake was made for.
  if (!equal(initiator_static, peer_public_)) return TunnelError::kWrongPeer;
  s.mix_hash(sealed_static);

  s.mix_key(static_static_, key);
  Timestamp timestamp;
  const auto sealed_time = message.subspan(initiation::kTimestamp, kTimestampSize + kAeadTagSize);
  const bool time_opened = aead_open(timestamp, key, 0, sealed_time, s.hash);
  wipe(key);
  if (!time_opened) return TunnelError::kDecryptionFailed;
  s.mix_hash(sealed_time);

  // Big-endian seconds then nanoseconds: byte order is time order. A replayed initiation
  // carries an old timestamp.
  if (!std::lexicographical_compare(last_timestamp_.begin(), last_timestamp_.end(),
                                    timestamp.begin(), timestamp.end())) {
    return TunnelError::kStaleTimestamp;
  }
  // A valid, newer initiation still fails when it arrives within kHandshakeInitiationRate of the
  // last accepted one.
  if (last_initiation_consumed_ && now - *last_initiation_consumed_ < kHandshakeInitiationRate) {
    return TunnelError::kHandshakeFlood;
  }

  // Updated only after every check passed, so a refused initiation neither advances the timestamp
  // nor restarts the rate limit.
  last_timestamp_ = timestamp;
  last_initiation_consumed_ = now;
  chain_ = s.chain;
  hash_ = s.hash;
  std::memcpy(remote_ephemeral_.data(), ephemeral.data(), kKeySize);
  remote_index_ = load_le32(message.data() + initiation::kSender);
  // Any initiation we had sent is abandoned: its ephemeral key is wiped and the state change makes
  // consume_response refuse its response.
  ephemeral_private_ = SecretKey();
  state_ = State::kInitiationConsumed;
  return std::nullopt;
}

std::unique_ptr<Keypair> Handshake::create_response(std::span<std::uint8_t> out,
                                                    std::uint32_t local_index,
                                                    std::chrono::nanoseconds now,
                                                    const KeyLogHook& hook) {
  if (state_ != State::kInitiationConsumed) return nullptr;
  SymmetricState s{chain_, hash_};
  const PublicKey ephemeral_public = new_ephemeral(hook);

  store_header(out.data(), MessageType::kResponse);
  store_le32(out.data() + response::kSender, local_index);
  store_le32(out.data() + response::kReceiver, remote_index_);
  std::memcpy(out.data() + response::kEphemeral, ephemeral_public.data(), kKeySize);
  s.mix_key(ephemeral_public);
  s.mix_hash(ephemeral_public);
  // DH(our ephemeral, their ephemeral), then DH(our ephemeral, their static); on failure the
  // consumed initiation is dropped, since it cannot be answered.
  if (!mix_dh(s, ephemeral_private_.bytes(), remote_ephemeral_, nullptr) ||
      !mix_dh(s, ephemeral_private_.bytes(), peer_public_, nullptr)) {
    clear();
    return nullptr;
  }
  Hash key;
  // KDF3 with the preshared key: the chain, a value mixed into the hash, and the AEAD key.
  s.mix_key_and_hash(preshared_.bytes(), key);
  auto sealed_empty = out.subspan(response::kEmpty, kAeadTagSize);
  // Seals an empty plaintext, so the message field holds only the 16-byte tag that proves the key.
  aead_seal(sealed_empty, key, 0, {}, s.hash);
  s.mix_hash(sealed_empty);
  wipe(key);

  // Only the chain is stored, because derive reads the chain alone and clear then wipes the hash.
  chain_ = s.chain;
  local_index_ = local_index;
  auto keypair = derive(false, now);
  keypair->local_index = local_index;
  keypair->remote_index = remote_index_;
  return keypair;
}

std::unique_ptr<Keypair> Handshake::consume_response(std::span<const std::uint8_t> message,
                                                     std::chrono::nanoseconds now,
                                                     TunnelError& error) {
  // The response must answer the initiation we sent: a mismatched receiver index, or any response
  // after clear or consume_initiation, is refused.
  if (state_ != State::kInitiationSent ||
      load_le32(message.data() + response::kReceiver) != local_index_) {
    error = TunnelError::kUnknownIndex;
    return nullptr;
  }
  SymmetricState s{chain_, hash_};
  const auto ephemeral = message.subspan<response::kEphemeral, kKeySize>();
  s.mix_key(ephemeral);
  s.mix_hash(ephemeral);
  // Mirrors the responder's two DHs in the same order, since each changes the chain that the next
  // step reads.
  if (!mix_dh(s, ephemeral_private_.bytes(), ephemeral, nullptr) ||
      !mix_dh(s, private_key_.bytes(), ephemeral, nullptr)) {
    error = TunnelError::kDecryptionFailed;
    return nullptr;
  }
  Hash key;
  s.mix_key_and_hash(preshared_.bytes(), key);
  const auto sealed_empty = message.subspan(response::kEmpty, kAeadTagSize);
  std::uint8_t nothing[1];
  // Opens zero bytes of plaintext, so only the tag is checked.
  const bool opened = aead_open(std::span(nothing, 0), key, 0, sealed_empty, s.hash);
  wipe(key);
  if (!opened) {
    error = TunnelError::kDecryptionFailed;
    return nullptr;
  }

  chain_ = s.chain;
  auto keypair = derive(true, now);
  keypair->local_index = local_index_;
  // The peer's index for this keypair is the sender field of its response.
  keypair->remote_index = load_le32(message.data() + response::kSender);
  return keypair;
}

std::unique_ptr<Keypair> Handshake::derive(bool initiator, std::chrono::nanoseconds now) {
  auto keypair = std::make_unique<Keypair>();
  Hash first;
  Hash second;
  Hash* outs[] = {&first, &second};
  // KDF2 of the final chain with empty input gives the two transport keys.
  kdf(chain_, {}, outs);
  // The initiator sends with the first output and the responder with the second, so each side's
  // send key is the other's receive key.
  keypair->send_key = initiator ? first : second;
  keypair->receive_key = initiator ? second : first;
  keypair->initiator = initiator;
  keypair->created = now;
  wipe(first);
  wipe(second);
  // Wipes the chain and the ephemeral key and returns to kNone, so one handshake yields one
  // keypair.
  clear();
  return keypair;
}

}  // namespace pomu::wg
