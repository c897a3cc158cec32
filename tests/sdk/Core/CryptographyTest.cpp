/*
 * Checks MonoCypher's authenticated encryption through encrypt and decrypt alone. Every ciphertext
 * grows by a fixed overhead, and each call draws a new nonce. A changed or shortened ciphertext, a
 * wrong key or null input makes decrypt return an empty optional. A failed libsodium
 * initialisation is logged and is not remembered. Keys come from keyOf, so each test gets a
 * distinct key that is the same on every run.
 */
#include <velquari/Core/Cryptography.h>

#include <support/FailingSodiumInit.h>
#include <support/LogCapture.h>

#include <gtest/gtest.h>

#include <string>

using namespace Velquari;
using namespace Velquari::Cryptography;

namespace
{
	constexpr std::size_t overhead = 24 + 16;  // nonce, then the tag

	// Builds a key that depends only on the seed: seed 1 gives bytes 1, 8, 15 and so on, and the
	// cast wraps each sum modulo 256, so different seeds give keys that differ in every byte.
	MonoCypher::Key keyOf(unsigned char seed)
	{
		MonoCypher::Key key{};
		for (std::size_t i = 0; i < key.size(); ++i)
			key[i] = static_cast<unsigned char>(seed + 7 * i);
		return key;
	}

	ByteBuffer bytesOf(const std::string& text) { return ByteBuffer(text.begin(), text.end()); }
}

TEST(Cryptography, RoundTripOfSeveralSizes)
{
	const auto key = keyOf(1);
	// The sizes include empty input and lengths on both sides of 16; with an overhead of 40, a
	// 17-byte plaintext must come out as 57 bytes.
	for (std::size_t size : {0, 1, 15, 16, 17, 4096})
	{
		ByteBuffer plain(size);
		for (std::size_t i = 0; i < size; ++i)
			plain[i] = static_cast<std::uint8_t>(i * 31 + 5);
		const ByteBuffer cipher = MonoCypher::encrypt(plain, key);
		ASSERT_EQ(cipher.size(), size + overhead) << "size " << size;
		const auto back = MonoCypher::decrypt(cipher, key);
		ASSERT_TRUE(back.has_value()) << "size " << size;
		EXPECT_EQ(*back, plain) << "size " << size;
	}
}

TEST(Cryptography, NoncesDifferBetweenEncryptions)
{
	const auto key = keyOf(2);
	const ByteBuffer plain = bytesOf("void main() {}");
	const ByteBuffer a = MonoCypher::encrypt(plain, key);
	const ByteBuffer b = MonoCypher::encrypt(plain, key);
	// Only the first 24 bytes, the nonce, are compared, and both ciphertexts must still decrypt to
	// the same plaintext.
	EXPECT_NE(ByteBuffer(a.begin(), a.begin() + 24), ByteBuffer(b.begin(), b.begin() + 24));
	EXPECT_EQ(MonoCypher::decrypt(a, key), MonoCypher::decrypt(b, key));
}

TEST(Cryptography, EveryAlteredByteIsRefused)
{
	const auto key = keyOf(3);
	const ByteBuffer cipher = MonoCypher::encrypt(bytesOf("layout(local_size_x = 8) in;"), key);
	// Nonce, ciphertext and tag are all covered by the authentication.
	for (std::size_t i = 0; i < cipher.size(); ++i)
	{
		ByteBuffer altered = cipher;
		// Flipping the lowest bit of one byte per pass tries each position of the ciphertext on
		// its own.
		altered[i] ^= 0x01;
		EXPECT_FALSE(MonoCypher::decrypt(altered, key).has_value()) << "byte " << i;
	}
}

TEST(Cryptography, WrongKeyShortAndNullInputGiveNothing)
{
	const ByteBuffer cipher = MonoCypher::encrypt(bytesOf("print('hello')"), keyOf(4));
	EXPECT_FALSE(MonoCypher::decrypt(cipher, keyOf(5)).has_value());

	// Every size below the overhead, here 0, 1 and 39, is too short to hold a nonce and a tag.
	for (std::size_t size : {std::size_t(0), std::size_t(1), overhead - 1})
		EXPECT_FALSE(MonoCypher::decrypt(ByteBufferView(cipher.data(), size), keyOf(4)).has_value()) << "size " << size;
	// A null pointer with a nonzero size must give an empty optional rather than a result.
	EXPECT_FALSE(MonoCypher::decrypt(ByteBufferView(nullptr, 100), keyOf(4)).has_value());
	// Cut short after the header: the tag no longer matches.
	EXPECT_FALSE(MonoCypher::decrypt(ByteBufferView(cipher.data(), cipher.size() - 1), keyOf(4)).has_value());
}

TEST(Cryptography, EncryptRefusesNullDataWithASize)
{
	EXPECT_THROW(MonoCypher::encrypt(ByteBufferView(nullptr, 3), keyOf(6)), std::invalid_argument);
	// Null with size 0 is an empty plaintext, so the result is exactly the 40 bytes of overhead.
	EXPECT_EQ(MonoCypher::encrypt(ByteBufferView(nullptr, 0), keyOf(6)).size(), overhead);
}

TEST(Cryptography, FailedLibsodiumInitialisationIsLoggedAndGivesNothingUntilItSucceeds)
{
	const ByteBuffer cipher = MonoCypher::encrypt(bytesOf("void main() {}"), keyOf(7));
	Velquari::Testing::LogCapture log;
	{
		// While this object lives, libsodium initialisation fails, and the object counts each
		// attempt, so one decrypt call must make exactly one attempt.
		const Velquari::Testing::FailingSodiumInit failing;
		std::optional<ByteBuffer> plain;
		EXPECT_NO_THROW(plain = MonoCypher::decrypt(cipher, keyOf(7)));
		EXPECT_FALSE(plain.has_value());
		EXPECT_EQ(failing.failedCalls(), 1);
		EXPECT_TRUE(log.contains(Log::Error, "Core.Cryptography", "libsodium could not be initialised"));
		// Enciphering has a result only with libsodium: it throws.
		EXPECT_THROW(MonoCypher::encrypt(bytesOf("x"), keyOf(7)), std::runtime_error);
	}
	// The failure is not remembered: the next call initialises and deciphers.
	const auto plain = MonoCypher::decrypt(cipher, keyOf(7));
	ASSERT_TRUE(plain.has_value());
	EXPECT_EQ(std::string(plain->begin(), plain->end()), "void main() {}");
}
