// Large XML: blocks of very many parameters read in time linear in their number, and files are
// read up to Properties::maxXmlFileBytes whatever kind of file they are.
#include <velquari/Core/Properties.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using Velquari::Properties;

namespace
{
	// A guard, not a measurement: 200,000 parameters read in well under a second of processor
	// time; read with a search per parameter they take minutes. Processor time of this thread, which
	// does all the work: a busy machine stretches the wall time alone.
	constexpr double cpuSecondsAllowed = 60;

	double cpuSeconds()
	{
		timespec t{};
		::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
		return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
	}

	class TemporaryDirectory
	{
	public:
		TemporaryDirectory()
		    : m_path(std::filesystem::temp_directory_path() /
		             ("velquari_core_large_" + std::to_string(::getpid()) + "_" +
		              ::testing::UnitTest::GetInstance()->current_test_info()->name()))
		{
			std::filesystem::remove_all(m_path);
			std::filesystem::create_directories(m_path);
		}
		~TemporaryDirectory() { std::filesystem::remove_all(m_path); }
		std::string file(const std::string& name) const { return (m_path / name).string(); }

	private:
		std::filesystem::path m_path;
	};

	const std::string paddedHead = "<properties name=\"big\"><param name=\"text\">";
	const std::string paddedTail = "</param></properties>";

	// A document of one parameter whose text pads it to exactly `size` bytes.
	std::string paddedDocument(std::size_t size)
	{
		return paddedHead + std::string(size - paddedHead.size() - paddedTail.size(), 'x') + paddedTail;
	}

	// Writes `bytes` into the FIFO `path` from a thread of its own, opened once a reader opens it.
	std::thread feedFifo(const std::string& path, std::string bytes)
	{
		return std::thread([path, bytes = std::move(bytes)] {
			const int fd = ::open(path.c_str(), O_WRONLY);
			if (fd < 0)
				return;
			for (std::size_t done = 0; done < bytes.size();)
			{
				const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
				if (written <= 0)
					break;
				done += std::size_t(written);
			}
			::close(fd);
		});
	}

	std::string tooLongMessage(const std::string& path)
	{
		return path +
		       ": longer than 64 MiB (67108864 bytes), the most an XML file may hold; reading stopped after 67108865 "
		       "bytes";
	}
}

TEST(PropertiesLargeXml, TwoHundredThousandParametersOfOneBlockReadInOrder)
{
	constexpr int count = 200000;
	// Written by hand in the writer's form, so that writing the tree back must give the same bytes.
	std::string xml = "<?xml version=\"1.0\"?>\n<properties name=\"many\">\n";
	for (int i = 0; i < count; ++i)
	{
		// Keys in an order of their own, not sorted: i * 7919 mod count visits every i once.
		const int key = int((long long)i * 7919 % count);
		xml += "\t<param name=\"p" + std::to_string(key) + "\"";
		if (i % 3 == 0)
			xml += " min=\"" + std::to_string(-key) + "\"";
		xml += ">" + std::to_string(key * 2 + 1) + "</param>\n";
	}
	xml += "\t<property name=\"sub\">\n\t\t<param name=\"p0\">first</param>\n\t</property>\n</properties>\n";
	TemporaryDirectory directory;
	const std::string path = directory.file("many.xml");
	std::ofstream(path, std::ios::binary) << xml;

	const double start = cpuSeconds();
	std::string error;
	const auto tree = Properties::readXmlFile(path, &error);
	ASSERT_NE(tree, nullptr) << error;
	const std::vector<std::string> keys = tree->paramKeys();
	ASSERT_EQ(keys.size(), std::size_t(count));
	for (int i = 0; i < count; ++i)
	{
		const int key = int((long long)i * 7919 % count);
		const std::string name = "p" + std::to_string(key);
		ASSERT_EQ(keys[std::size_t(i)], name);
		int value = 0;
		ASSERT_TRUE(tree->param(name, value)) << name;
		ASSERT_EQ(value, key * 2 + 1) << name;
		ASSERT_EQ(tree->paramAttribute(name, "min"),
		          i % 3 == 0 ? std::optional<std::string>(std::to_string(-key)) : std::nullopt)
		    << name;
	}
	EXPECT_FALSE(tree->contains("p" + std::to_string(count)));
	ASSERT_NE(tree->subProperties("sub"), nullptr);
	EXPECT_EQ(tree->subProperties("sub")->paramText("p0"), "first");
	EXPECT_EQ(tree->toXml(), xml);

	// A copy looks its keys up as the original does, and one more key past the others is found.
	Properties copy(*tree);
	copy.setParam("p" + std::to_string(count), -1);
	EXPECT_TRUE(copy.removeParam("p0"));
	EXPECT_EQ(copy.paramText("p" + std::to_string(count)), "-1");
	EXPECT_EQ(copy.paramKeys().size(), std::size_t(count));
	EXPECT_EQ(copy.paramKeys()[1], keys[2]);
	EXPECT_EQ(copy.paramText(keys[count - 1]), tree->paramText(keys[count - 1]));
	EXPECT_LT(cpuSeconds() - start, cpuSecondsAllowed);
}

TEST(PropertiesLargeXml, AParameterWithManyAttributesReadsInOrder)
{
	constexpr int count = 200000;
	std::string xml = "<properties><param name=\"p\"";
	for (int i = 0; i < count; ++i)
		xml += " a" + std::to_string(count - i) + "=\"" + std::to_string(i) + "\"";
	xml += "/></properties>";

	const double start = cpuSeconds();
	std::string error;
	const auto tree = Properties::fromXml(xml, &error);
	ASSERT_NE(tree, nullptr) << error;
	const auto attributes = tree->paramAttributes("p");
	ASSERT_EQ(attributes.size(), std::size_t(count));
	for (int i = 0; i < count; ++i)
	{
		ASSERT_EQ(attributes[std::size_t(i)].first, "a" + std::to_string(count - i));
		ASSERT_EQ(attributes[std::size_t(i)].second, std::to_string(i));
	}
	// The first repeated name in document order is the one named.
	EXPECT_EQ(Properties::fromXml(xml.substr(0, xml.size() - 15) + " a9=\"x\" a5=\"y\"/></properties>", &error),
	          nullptr);
	EXPECT_EQ(error, "Invalid attribute \"a9\" on parameter \"p\"");
	EXPECT_LT(cpuSeconds() - start, cpuSecondsAllowed);
}

TEST(PropertiesLargeXml, FilesAreReadUpToTheLimit)
{
	ASSERT_EQ(Properties::maxXmlFileBytes, std::size_t(64) << 20);
	TemporaryDirectory directory;

	const std::string atLimit = directory.file("at-limit.xml");
	std::ofstream(atLimit, std::ios::binary) << paddedDocument(Properties::maxXmlFileBytes);
	std::string error;
	const auto tree = Properties::readXmlFile(atLimit, &error);
	ASSERT_NE(tree, nullptr) << error;
	EXPECT_EQ(tree->paramText("text")->size(), Properties::maxXmlFileBytes - paddedHead.size() - paddedTail.size());

	// One byte more is refused, though the document is well formed.
	const std::string pastLimit = directory.file("past-limit.xml");
	std::ofstream(pastLimit, std::ios::binary) << paddedDocument(Properties::maxXmlFileBytes + 1);
	EXPECT_EQ(Properties::readXmlFile(pastLimit, &error), nullptr);
	EXPECT_EQ(error, tooLongMessage(pastLimit));
}

TEST(PropertiesLargeXml, DevicesAndPipesAreReadUpToTheLimit)
{
	std::string error;
	// A device without end: refused after one byte past the limit, not read on.
	EXPECT_EQ(Properties::readXmlFile("/dev/zero", &error), nullptr);
	EXPECT_EQ(error, tooLongMessage("/dev/zero"));

	TemporaryDirectory directory;
	const std::string fifo = directory.file("pipe.xml");
	ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

	// A pipe gives what its writer writes: a small document reads...
	std::thread writer = feedFifo(fifo, "<properties name=\"piped\"><param name=\"a\">1</param></properties>");
	auto tree = Properties::readXmlFile(fifo, &error);
	writer.join();
	ASSERT_NE(tree, nullptr) << error;
	EXPECT_EQ(tree->paramText("a"), "1");

	// ...and one past the limit is refused after exactly that many bytes.
	writer = feedFifo(fifo, paddedDocument(Properties::maxXmlFileBytes + 1));
	tree = Properties::readXmlFile(fifo, &error);
	writer.join();
	EXPECT_EQ(tree, nullptr);
	EXPECT_EQ(error, tooLongMessage(fifo));
}
