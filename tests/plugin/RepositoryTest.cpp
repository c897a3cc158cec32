/*
 * Checks the plug-in's embedded resource repository. Its resources decipher to the files in the
 * source tree, names match exactly, and unknown names give nothing without a log entry. Any damage
 * to the stored bytes logs one decryption error and gives nothing. TestRepository builds
 * repositories over texts enciphered here with a chosen key and chunk size, and keeps the chunk
 * buffers so tests can corrupt them in place. The repository's public key and resources let tests
 * swap the key or drop, reorder or empty chunk lists.
 */
#include "plugin/Repository_VelquariQuorvanePlugin.h"
#include "support/FailingSodiumInit.h"
#include "support/LogCapture.h"

#include <velquari/Core/Cryptography.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

namespace Velquari
{
	namespace
	{
		using ::Velquari::Testing::LogCapture;
		using Key = Cryptography::MonoCypher::Key;

		std::string sourceFile(const std::string& relativePath)
		{
			std::ifstream in(std::string(QUORVANE_SOURCE_DIR) + "/" + relativePath, std::ios::binary);
			return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
		}

		// Renders a missing result as "<nothing>" so a failed lookup shows plainly in the mismatch
		// message.
		std::string text(const std::optional<ByteBuffer>& bytes)
		{
			return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<nothing>");
		}

		// Each key byte is seed + 7 * index wrapped to a byte: seed 1 gives 1, 8, 15, … and seed 2
		// gives 2, 9, 16, …, so the two seeds give different keys.
		Key testKey(unsigned char seed)
		{
			Key key{};
			for (std::size_t i = 0; i < key.size(); ++i)
				key[i] = static_cast<unsigned char>(seed + 7 * i);
			return key;
		}

		/// A repository over resources enciphered here, each split into chunks of `chunkSize`
		/// bytes that the fixture owns.
		class TestRepository
		{
		public:
			TestRepository(const std::vector<std::pair<std::string, std::string>>& plain, std::size_t chunkSize,
			               const Key& key = testKey(1))
			{
				// Enciphers each text as a whole, then cuts the cipher into pieces of chunkSize
				// bytes, the last one possibly shorter.
				std::unordered_map<std::string, Repository_VelquariQuorvanePlugin::Chunks> resources;
				for (const auto& [name, content] : plain)
				{
					const ByteBuffer cipher = Cryptography::MonoCypher::encrypt(
					    ByteBufferView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()), key);
					auto& views = resources[name];
					for (std::size_t begin = 0; begin < cipher.size(); begin += chunkSize)
					{
						const std::size_t end = std::min(cipher.size(), begin + chunkSize);
						// Each piece gets its own heap buffer so its address stays put while
						// m_chunks grows; the repository's entries refer to these buffers, which
						// is why flipping a byte through chunk() reaches the repository.
						m_chunks.push_back(std::make_unique<ByteBuffer>(cipher.begin() + long(begin), cipher.begin() + long(end)));
						views.emplace_back(*m_chunks.back());
					}
				}
				// The repository gets the same key the texts were enciphered with, so an untouched
				// one deciphers to the plain texts.
				repository = std::make_unique<Repository_VelquariQuorvanePlugin>(std::move(resources), key);
			}

			/// The bytes of chunk `index` of all chunks made, in order.
			ByteBuffer& chunk(std::size_t index) { return *m_chunks.at(index); }

			std::unique_ptr<Repository_VelquariQuorvanePlugin> repository;

		private:
			// Chunks of all resources in creation order, the order that chunk() indexes.
			std::vector<std::unique_ptr<ByteBuffer>> m_chunks;
		};

		// 200 lines of 47 to 49 bytes each, 9690 bytes in all, so several chunks of 1000 bytes are
		// needed.
		const std::string longText = [] {
			std::string s;
			for (int i = 0; i < 200; ++i)
				s += "line " + std::to_string(i) + " of a resource that spans several chunks\n";
			return s;
		}();
	}

	TEST(Repository_VelquariQuorvanePlugin, EmbeddedResourcesDecipherToTheirFiles)
	{
		Repository_VelquariQuorvanePlugin repository;
		EXPECT_EQ(repository.name(), "VelquariQuorvanePlugin");
		// Resource name and source file: the shaders lie in VelquariQuorvanePlugin/, the SIMUS script in python/.
		const std::pair<std::string, std::string> resources[] = {
		    {"SamplingPositionMap.comp", "VelquariQuorvanePlugin/SamplingPositionMap.comp"},
		    {"ScanConversionUltrafastImagingForward.frag", "VelquariQuorvanePlugin/ScanConversionUltrafastImagingForward.frag"},
		    {"python/SimusForSimulatedChannelDataStream.py", "python/SimusForSimulatedChannelDataStream.py"}};
		for (const auto& [name, file] : resources)
		{
			ASSERT_TRUE(repository.contains(name)) << name;
			const std::string expected = sourceFile(file);
			ASSERT_FALSE(expected.empty()) << name;
			EXPECT_EQ(text(repository.get(name)), expected) << name;
			// The resources are longer than a chunk: the library stores them in several.
			EXPECT_GT(repository.resources.at(name).size(), 1u) << name;
		}
	}

	TEST(Repository_VelquariQuorvanePlugin, NamesAreExactAndCaseSensitive)
	{
		const Repository_VelquariQuorvanePlugin repository;
		// Case changes, a trailing space, the prefixed name, the name without extension and the
		// empty name must all miss.
		for (const char* name : {"samplingpositionmap.comp", "SAMPLINGPOSITIONMAP.COMP", "SamplingPositionMap.comp ",
		                         "VelquariQuorvanePlugin/SamplingPositionMap.comp", "SamplingPositionMap", ""})
			EXPECT_FALSE(repository.contains(name)) << '"' << name << '"';
		EXPECT_TRUE(repository.contains("SamplingPositionMap.comp"));
	}

	TEST(Repository_VelquariQuorvanePlugin, UnknownNamesGiveNothingSilently)
	{
		Repository_VelquariQuorvanePlugin repository;
		LogCapture log;
		EXPECT_FALSE(repository.get("samplingpositionmap.comp"));
		EXPECT_FALSE(repository.get("VelquariQuorvanePlugin/SamplingPositionMap.comp"));
		// No log entry: an unknown name is not an error, unlike bytes that fail to decipher.
		EXPECT_TRUE(log.entries().empty());
	}

	TEST(Repository_VelquariQuorvanePlugin, SeveralChunksDecipherAsTheirConcatenation)
	{
		// Chunk sizes: one chunk for everything, several, and one byte per chunk.
		for (const std::size_t chunkSize : {std::size_t(1) << 20, std::size_t(1000), std::size_t(333), std::size_t(1)})
		{
			SCOPED_TRACE(chunkSize);
			// Even empty.txt must decipher to an empty text, and with a chunk size of 1 every
			// enciphered byte is its own chunk.
			TestRepository test({{"long.txt", longText}, {"short.txt", "x"}, {"empty.txt", ""}}, chunkSize);
			Repository_VelquariQuorvanePlugin& repository = *test.repository;
			LogCapture log;
			EXPECT_EQ(text(repository.get("long.txt")), longText);
			EXPECT_EQ(text(repository.get("short.txt")), "x");
			EXPECT_EQ(text(repository.get("empty.txt")), "");
			EXPECT_TRUE(log.entries().empty());
		}
	}

	TEST(Repository_VelquariQuorvanePlugin, CorruptedBytesGiveTheDecryptionErrorAndNothing)
	{
		const std::string message = "Error during decryption of resource long.txt from repository VelquariQuorvanePlugin";
		// Ceiling division of the text's size plus 40 by 1000: (9690 + 40 + 999) / 1000 = 10, so
		// chunks 0, 5 and 9 are corrupted in turn.
		const std::size_t chunkCount = (longText.size() + 40 + 999) / 1000;
		ASSERT_GT(chunkCount, 2u);
		// A byte changed in the first, a middle and the last chunk.
		for (const std::size_t corrupted : {std::size_t(0), chunkCount / 2, chunkCount - 1})
		{
			SCOPED_TRACE(corrupted);
			TestRepository test({{"long.txt", longText}}, 1000);
			// Flips one bit of the chosen chunk's middle byte, in the buffer the repository refers
			// to.
			test.chunk(corrupted)[test.chunk(corrupted).size() / 2] ^= 0x20;
			LogCapture log;
			EXPECT_FALSE(test.repository->get("long.txt"));
			ASSERT_EQ(log.entries().size(), 1u);
			EXPECT_TRUE(log.contains(Log::Error, "Core.Resource.Repository", message));
			// Still known: only the bytes are bad.
			EXPECT_TRUE(test.repository->contains("long.txt"));
		}
	}

	TEST(Repository_VelquariQuorvanePlugin, OtherFaultsOfTheStoredBytes)
	{
		const std::string message = "Error during decryption of resource a.txt from repository VelquariQuorvanePlugin";
		{
			SCOPED_TRACE("another key");
			TestRepository test({{"a.txt", longText}}, 1000);
			// The chunks stay intact; only the key no longer matches the one they were enciphered
			// with.
			test.repository->key = testKey(2);
			LogCapture log;
			EXPECT_FALSE(test.repository->get("a.txt"));
			EXPECT_TRUE(log.contains(Log::Error, "Core.Resource.Repository", message));
		}
		{
			SCOPED_TRACE("a chunk missing");
			TestRepository test({{"a.txt", longText}}, 1000);
			auto& chunks = test.repository->resources.at("a.txt");
			// Dropping the second chunk leaves the rest in order but incomplete, which must not
			// decipher.
			chunks.erase(chunks.begin() + 1);
			LogCapture log;
			EXPECT_FALSE(test.repository->get("a.txt"));
			EXPECT_TRUE(log.contains(Log::Error, "Core.Resource.Repository", message));
		}
		{
			SCOPED_TRACE("chunks out of order");
			TestRepository test({{"a.txt", longText}}, 1000);
			auto& chunks = test.repository->resources.at("a.txt");
			std::swap(chunks[0], chunks[1]);
			LogCapture log;
			EXPECT_FALSE(test.repository->get("a.txt"));
			EXPECT_TRUE(log.contains(Log::Error, "Core.Resource.Repository", message));
		}
		{
			SCOPED_TRACE("no chunks");
			TestRepository test({}, 1000);
			// operator[] inserts the name with an empty chunk list: the name is known, yet there
			// is nothing to decipher, which is not the same as an enciphered empty text.
			test.repository->resources["a.txt"];
			LogCapture log;
			EXPECT_FALSE(test.repository->get("a.txt"));
			EXPECT_TRUE(log.contains(Log::Error, "Core.Resource.Repository", message));
		}
	}

	TEST(Repository_VelquariQuorvanePlugin, WithoutLibsodiumGetGivesTheDecryptionErrorAndNothing)
	{
		Repository_VelquariQuorvanePlugin repository;
		LogCapture log;
		{
			// While this object lives, initialising libsodium fails; get must report that by its
			// result and log, not by throwing.
			const ::Velquari::Testing::FailingSodiumInit failing;
			std::optional<ByteBuffer> plain;
			EXPECT_NO_THROW(plain = repository.get("SamplingPositionMap.comp"));
			EXPECT_FALSE(plain);
			EXPECT_GE(failing.failedCalls(), 1);
		}
		EXPECT_TRUE(log.contains(
		    Log::Error, "Core.Resource.Repository",
		    "Error during decryption of resource SamplingPositionMap.comp from repository VelquariQuorvanePlugin"));
		// Nothing is remembered: once libsodium initialises, the resource is there.
		EXPECT_TRUE(repository.get("SamplingPositionMap.comp"));
	}

	TEST(Repository_VelquariQuorvanePlugin, LookupsFromSeveralThreads)
	{
		// Chunks of 100 bytes make each lookup join about a hundred pieces.
		TestRepository test({{"long.txt", longText}}, 100);
		std::vector<std::thread> threads;
		std::vector<std::string> results(4);
		// Each thread writes only its own slot of results, so the vector needs no lock; the 20
		// lookups per thread overlap with the other threads'.
		for (std::size_t t = 0; t < results.size(); ++t)
			threads.emplace_back([&, t] {
				for (int i = 0; i < 20; ++i)
					results[t] = text(test.repository->get("long.txt"));
			});
		for (auto& thread : threads)
			thread.join();
		for (const std::string& result : results)
			EXPECT_EQ(result, longText);
	}
}
