#include <velquari/Core/Cryptography.h>

#include <sodium.h>

#include <mutex>
#include <stdexcept>

namespace Velquari::Cryptography::MonoCypher
{
	static_assert(sizeof(Key) == crypto_secretbox_KEYBYTES, "the key is a secretbox key");

	namespace
	{
		void ensureSodium()
		{
			static std::once_flag once;
			static int result = -1;
			std::call_once(once, [] { result = sodium_init(); });
			// 1 means another user initialised it first, which is as good.
			if (result < 0)
				throw std::runtime_error("Cryptography: libsodium could not be initialised");
		}
	}

	ByteBuffer encrypt(ByteBufferView plain, const Key& key)
	{
		if (!plain.data && plain.size > 0)
			throw std::invalid_argument("Cryptography: null data with a non-zero size");
		ensureSodium();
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
		ensureSodium();
		ByteBuffer plain(cipher.size - overhead);
		// A one-byte scratch when the message is empty: the output pointer must be valid.
		unsigned char scratch = 0;
		if (crypto_secretbox_open_easy(plain.empty() ? &scratch : plain.data(), cipher.data + crypto_secretbox_NONCEBYTES,
		                               cipher.size - crypto_secretbox_NONCEBYTES, cipher.data, key.data()) != 0)
			return std::nullopt;
		return plain;
	}
}
