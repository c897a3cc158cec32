#pragma once

#include <velquari/Core/ByteBuffer.h>

#include <array>
#include <optional>

namespace Velquari::Cryptography::MonoCypher
{
	using Key = std::array<unsigned char, 32>;

	/// Authenticated encryption (XSalsa20-Poly1305): the result is a random 24-byte nonce
	/// followed by the ciphertext and its 16-byte tag. Throws std::runtime_error when libsodium
	/// cannot be initialised.
	ByteBuffer encrypt(ByteBufferView plain, const Key& key);

	/// The plain bytes of `encrypt`'s output, or nothing when the data is too short, was
	/// altered or was enciphered with another key, or when libsodium cannot be initialised
	/// (logged at level 4 in "Core.Cryptography"). Never throws for any of these.
	std::optional<ByteBuffer> decrypt(ByteBufferView cipher, const Key& key);
}
