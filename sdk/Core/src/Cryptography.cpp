#include <velquari/Core/Cryptography.h>

#include <velquari/Core/Log.h>

#include <sodium.h>

#include <stdexcept>
#include <string>

namespace Velquari::Cryptography::MonoCypher
{
	static_assert(sizeof(Key) == crypto_secretbox_KEYBYTES, "the key is a secretbox key");

	namespace
	{
		constexpr const char* kLogCategory = "Core.Cryptography";
		constexpr const char* kSodiumInitFailed = "libsodium could not be initialised";

		/// Whether libsodium is initialised. Asked on every use (cheap once it is): a failed
		/// initialisation is tried again next time instead of failing for the rest of the process.
		bool sodiumReady()
		{
			// 1 means it was initialised before, which is as good.
			return sodium_init() >= 0;
		}
	}

	ByteBuffer encrypt(ByteBufferView plain, const Key& key)
	{
		if (!plain.data && plain.size > 0)
			throw std::invalid_argument("Cryptography: null data with a non-zero size");
		if (!sodiumReady())
			throw std::runtime_error(std::string("Cryptography: ") + kSodiumInitFailed);
		ByteBuffer cipher(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size);
		unsigned char* nonce = cipher.data();
		randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
		// libsodium reads nothing of an empty message, but wants a valid pointer.
		static const unsigned char empty = 0;
		crypto_secretbox_easy(cipher.data() + crypto_secretbox_NONCEBYTES, plain.size ? plain.data : &empty, plain.size,
		                      nonce, key.data());
		return cipher;
	}

	std::optional<ByteBuffer> decrypt(ByteBufferView cipher, const Key& key)
	{
		constexpr std::size_t overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
		if (!cipher.data || cipher.size < overhead)
			return std::nullopt;
		if (!sodiumReady())
		{
			Log::write(Log::Error, kLogCategory, kSodiumInitFailed);
			return std::nullopt;
		}
		ByteBuffer plain(cipher.size - overhead);
		// A one-byte scratch when the message is empty: the output pointer must be valid.
		unsigned char scratch = 0;
		if (crypto_secretbox_open_easy(plain.empty() ? &scratch : plain.data(), cipher.data + crypto_secretbox_NONCEBYTES,
		                               cipher.size - crypto_secretbox_NONCEBYTES, cipher.data, key.data()) != 0)
			return std::nullopt;
		return plain;
	}
}
