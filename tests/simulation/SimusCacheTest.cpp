#include "simulation/SimusCache.h"

#include "simulation/SimusContext.h"
#include "simulation/SimusTestSupport.h"
#include "support/LogCapture.h"

#include <velquari/Core/PropertiesIO.h>
#include <velquari/Lib/ImageFile.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <set>

namespace Velquari::US
{
	namespace
	{
		using Velquari::Testing::LogCapture;
		constexpr const char* category = "SimulatedChannelDataStream";

		/// FNV-1a, 64 bits, written out here on its own.
		std::uint64_t referenceFnv(const std::string& text)
		{
			std::uint64_t h = 14695981039346656037ull;
			for (unsigned char c : text)
				h = (h ^ c) * 1099511628211ull;
			return h;
		}

		std::set<std::string> fileNames(const std::filesystem::path& folder)
		{
			std::set<std::string> names;
			std::error_code error;
			for (const auto& entry : std::filesystem::directory_iterator(folder, error))
				names.insert(entry.path().filename().string());
			return names;
		}

		/// Sets a file's modification time `age` before now.
		void makeOld(const std::filesystem::path& file, std::chrono::seconds age)
		{
			const auto then = std::chrono::system_clock::now() - age;
			const timespec t{std::chrono::system_clock::to_time_t(then), 0};
			const timespec times[2] = {t, t};
			ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
		}

		void touch(const std::filesystem::path& file)
		{
			std::filesystem::create_directories(file.parent_path());
			std::ofstream(file) << "x";
		}

		/// A plug-in object that stands for the plug-in library with a version of its own.
		class VersionedPlugin : public PluginBase
		{
		public:
			explicit VersionedPlugin(Utils::Version version) : m_version(std::move(version)) {}
			std::string maker() const override { return "test"; }
			std::string description() const override { return "test"; }
			std::vector<std::string> dependencies() const override { return {}; }
			int init() override { return 0; }
			Utils::Version version() const override { return m_version; }

		private:
			Utils::Version m_version;
		};

		class SimusCacheTest : public Testing::SimusFixture
		{
		protected:
			std::unique_ptr<SharedImage> simulate(SimusContext& context, bool useCache = true)
			{
				return context.simulate(acquisition, layout, scatterers, offsets, useCache);
			}
			std::string key() const
			{
				const Properties tree = simusParametrization(acquisition, layout, scatterers, offsets);
				return std::to_string(referenceFnv(*PropertiesIO::saveToString(tree, PropertiesIO::Xml, "")));
			}
			std::filesystem::path root() const
			{
				return tmp.path() / "Velquari" / "Quorvane" / "SimulatedChannnelDataStream_cache";
			}
			std::filesystem::path versionFolder() const { return root() / "1.2.3"; }

			VersionedPlugin quorvane{Utils::Version(1, 2, 3)};
			PluginManager::ScopedEntry listed{"Velquari.Quorvane", &quorvane, PluginManager::Initialized};
			FrameAcquisition acquisition = Testing::planeWaveAcquisition(Transducer::createLinear(8, 0.3), 2, 8);
			ChannelDataLayout layout{ChannelDataLayout::Axis::FastTime, ChannelDataLayout::Axis::Channels,
			                         ChannelDataLayout::Axis::SlowTime};
			std::vector<Eigen::Vector3d> scatterers{{0, 10, 0}, {1, 12, 0}};
			std::vector<Eigen::Vector3d> offsets{{0, 0, 0}, {0.25, 0, 0}};
		};
	}

	TEST(SimusCacheKey, Fnv1aOfPublishedTestVectors)
	{
		EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
		EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
		EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
	}

	TEST(SimusCacheKey, VersionFolderOfTheListedPluginOrZero)
	{
		Testing::TemporaryTmpDir tmp;
		EXPECT_EQ(pluginVersionText(), "0.0.0");
		EXPECT_EQ(simusCacheDirectory().path().string(),
		          (tmp.path() / "Velquari/Quorvane/SimulatedChannnelDataStream_cache/0.0.0").string());
		VersionedPlugin loadedOnly(Utils::Version(2, 0, 0));
		PluginManager::ScopedEntry notInitialised("Velquari.Quorvane", &loadedOnly, PluginManager::Loaded);
		VersionedPlugin other(Utils::Version(3, 0, 0));
		PluginManager::ScopedEntry otherPlugin("Velquari.Other", &other, PluginManager::Initialized);
		EXPECT_EQ(pluginVersionText(), "0.0.0");
		VersionedPlugin quorvane(Utils::Version(1, 4, 0, "beta"));
		PluginManager::ScopedEntry listed("Velquari.Quorvane", &quorvane, PluginManager::Initialized);
		EXPECT_EQ(pluginVersionText(), "1.4.0-beta");
	}

	TEST_F(SimusCacheTest, ParametrizationHoldsTheAcquisitionLayoutScatterersAndOffsets)
	{
		const Properties tree = simusParametrization(acquisition, layout, scatterers, offsets);
		Properties sequence("sequence");
		acquisition.configuration(&sequence);
		ASSERT_NE(tree.subProperties("sequence"), nullptr);
		EXPECT_EQ(tree.subProperties("sequence")->toXml(), sequence.toXml());
		Properties layoutBlock("layout");
		layout.configuration(&layoutBlock);
		ASSERT_NE(tree.subProperties("layout"), nullptr);
		EXPECT_EQ(tree.subProperties("layout")->toXml(), layoutBlock.toXml());
		std::vector<Eigen::Vector3d> read;
		ASSERT_TRUE(tree.param("scattererPositions", read));
		EXPECT_EQ(read, scatterers);
		ASSERT_TRUE(tree.param("scattererOffsets", read));
		EXPECT_EQ(read, offsets);

		// Moving the phantom changes the key.
		const std::string before = *simusCacheKey(acquisition, layout, scatterers, offsets);
		EXPECT_EQ(before, key());
		scatterers[0].x() += 0.5;
		EXPECT_NE(*simusCacheKey(acquisition, layout, scatterers, offsets), before);
	}

	TEST_F(SimusCacheTest, AResultIsStoredUnderItsKeyAndReadBackWithoutPython)
	{
		SimusContext context;
		const std::unique_ptr<SharedImage> first = simulate(context);
		ASSERT_NE(first, nullptr);
		const int calls = simusCalls();
		EXPECT_EQ(fileNames(versionFolder()),
		          (std::set<std::string>{key() + "_simus.qxf", key() + "_parametrization.xml"}));
		const auto stored = PropertiesIO::loadFromXML((versionFolder() / (key() + "_parametrization.xml")).string());
		ASSERT_NE(stored, nullptr);
		EXPECT_EQ(*stored, simusParametrization(acquisition, layout, scatterers, offsets));

		const std::unique_ptr<SharedImage> second = simulate(context);
		ASSERT_NE(second, nullptr);
		EXPECT_EQ(simusCalls(), calls);
		EXPECT_TRUE(second->mem() == first->mem());

		// Another phantom position is another entry.
		scatterers[1].y() = 13;
		ASSERT_NE(simulate(context), nullptr);
		EXPECT_GT(simusCalls(), calls);
		EXPECT_EQ(fileNames(versionFolder()).size(), 4u);
	}

	TEST_F(SimusCacheTest, AStoredParametrizationThatDiffersIsAMissAndItsFilesGo)
	{
		SimusContext context;
		ASSERT_NE(simulate(context), nullptr);
		const auto xml = versionFolder() / (key() + "_parametrization.xml");
		Properties edited = *PropertiesIO::loadFromXML(xml.string());
		edited.setParam("scattererPositions", std::vector<Eigen::Vector3d>{{0, 11, 0}});
		ASSERT_TRUE(edited.writeXmlFile(xml.string()));

		LogCapture log;
		EXPECT_EQ(loadCachedSimusResult(acquisition, layout, scatterers, offsets), nullptr);
		EXPECT_TRUE(log.contains(Log::Debug, category, "The cached simulation result does not match the current parameters"));
		EXPECT_TRUE(fileNames(versionFolder()).empty());

		// The next simulation runs Python again and stores anew.
		const int calls = simusCalls();
		ASSERT_NE(simulate(context), nullptr);
		EXPECT_GT(simusCalls(), calls);
		EXPECT_EQ(*PropertiesIO::loadFromXML(xml.string()), simusParametrization(acquisition, layout, scatterers, offsets));
	}

	TEST_F(SimusCacheTest, AnUnreadableParametrizationIsAMissThatKeepsTheFiles)
	{
		SimusContext context;
		ASSERT_NE(simulate(context), nullptr);
		std::ofstream(versionFolder() / (key() + "_parametrization.xml"), std::ios::trunc) << "<properties";
		LogCapture log;
		EXPECT_EQ(loadCachedSimusResult(acquisition, layout, scatterers, offsets), nullptr);
		EXPECT_TRUE(log.contains(Log::Debug, category, "Could not load the parametrization file for the simulation result"));
		EXPECT_EQ(fileNames(versionFolder()).size(), 2u);
	}

	TEST_F(SimusCacheTest, ACachedImageOfTheWrongShapeOrTypeIsAMissAndItsFilesGo)
	{
		struct Case
		{
			const char* what;
			ImageDescriptor descriptor;
			int images;
		};
		// The fitting image: 8 receiving elements, any number of samples, 2 events, float.
		const Case cases[] = {
		    {"one channel too many", ImageDescriptor(PixelType::Float, 9, 40, 2), 1},
		    {"one event too few", ImageDescriptor(PixelType::Float, 8, 40, 1), 1},
		    {"int16 samples", ImageDescriptor(PixelType::Int16, 8, 40, 2), 1},
		    {"two channels per pixel", ImageDescriptor(PixelType::Float, 8, 40, 2, 2), 1},
		    {"two images", ImageDescriptor(PixelType::Float, 8, 40, 2), 2},
		    {"no image", ImageDescriptor(PixelType::Float, 8, 40, 2), 0},
		};
		for (const Case& c : cases)
		{
			SharedImageSet bad;
			for (int i = 0; i < c.images; ++i)
				bad.add(std::make_shared<SharedImage>(MemImage::create(c.descriptor)));
			bad.setKind(2);
			storeSimusResult(acquisition, layout, scatterers, offsets, bad);
			ASSERT_EQ(fileNames(versionFolder()).size(), 2u) << c.what;
			EXPECT_EQ(loadCachedSimusResult(acquisition, layout, scatterers, offsets), nullptr) << c.what;
			EXPECT_TRUE(fileNames(versionFolder()).empty()) << c.what;
		}
		SharedImageSet good;
		good.add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Float, 8, 40, 2))));
		good.setKind(2);
		storeSimusResult(acquisition, layout, scatterers, offsets, good);
		const auto loaded = loadCachedSimusResult(acquisition, layout, scatterers, offsets);
		ASSERT_NE(loaded, nullptr);
		EXPECT_EQ(loaded->get(0)->descriptor().dimensions(), Eigen::Vector3i(8, 40, 2));
	}

	// An entry holding NaN or infinite echoes (stored before they were refused, or damaged) would
	// blank every frame for 14 days: it is a miss and goes.
	TEST_F(SimusCacheTest, ACachedEntryWithNonFiniteValuesIsAMissAndItsFilesGo)
	{
		const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
		                        -std::numeric_limits<float>::infinity()};
		for (const float value : values)
		{
			SCOPED_TRACE(::testing::Message() << "a sample of " << value);
			auto image = std::make_unique<TypedImage<float>>(ImageDescriptor(PixelType::Float, 8, 40, 2));
			std::fill_n(image->pointer(), image->descriptor().pixelCount(), 0.5f);
			image->at(7, 39, 1) = value;
			SharedImageSet stored;
			stored.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(image))));
			stored.setKind(2);
			ASSERT_TRUE(storeSimusResult(acquisition, layout, scatterers, offsets, stored));
			ASSERT_EQ(fileNames(versionFolder()).size(), 2u);
			LogCapture log;
			EXPECT_EQ(loadCachedSimusResult(acquisition, layout, scatterers, offsets), nullptr);
			EXPECT_TRUE(log.contains(Log::Debug, category, "The cached simulation result holds values that are not finite"));
			EXPECT_TRUE(fileNames(versionFolder()).empty());
		}
	}

	// A cache that cannot take an entry (read-only or full; here a folder stands where a file must
	// go) leaves no half of it behind, says so once, and the simulations go on uncached.
	TEST_F(SimusCacheTest, AnEntryThatCannotBeWrittenWholeLeavesNothingAndIsLoggedOnce)
	{
		for (const std::string blocked : {"_simus.qxf", "_parametrization.xml"})
		{
			SCOPED_TRACE(blocked + " cannot be written");
			std::filesystem::remove_all(root());
			touch(versionFolder() / (key() + blocked) / "in the way");
			SimusContext context;
			LogCapture log;
			ASSERT_NE(simulate(context), nullptr);
			const int calls = simusCalls();
			ASSERT_NE(simulate(context), nullptr);
			EXPECT_GT(simusCalls(), calls) << "nothing was cached";
			EXPECT_EQ(fileNames(versionFolder()), std::set<std::string>{key() + blocked})
			    << "no file of the entry is left";
			const std::string warning = "SIMUS results cannot be stored in the cache folder " + versionFolder().string() +
			                            " (read-only or full?); simulations are not cached";
			int warnings = 0;
			for (const auto& e : log.entries())
				warnings += e.level == Log::Warning && e.message == warning;
			EXPECT_EQ(warnings, 1);
		}
	}

	TEST_F(SimusCacheTest, FilesAreReplacedByRenameNotRewrittenInPlace)
	{
		// A second name for each cache file: written in place, it would show the new content.
		touch(versionFolder() / (key() + "_simus.qxf"));
		touch(versionFolder() / (key() + "_parametrization.xml"));
		std::filesystem::create_hard_link(versionFolder() / (key() + "_simus.qxf"), tmp.path() / "image-link");
		std::filesystem::create_hard_link(versionFolder() / (key() + "_parametrization.xml"), tmp.path() / "xml-link");

		SharedImageSet result;
		result.add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Float, 8, 40, 2))));
		storeSimusResult(acquisition, layout, scatterers, offsets, result);

		for (const char* link : {"image-link", "xml-link"})
		{
			std::ifstream in(tmp.path() / link);
			EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "x") << link;
		}
		EXPECT_NE(loadCachedSimusResult(acquisition, layout, scatterers, offsets), nullptr);
		EXPECT_EQ(fileNames(versionFolder()).size(), 2u);
	}

	TEST_F(SimusCacheTest, MaintenanceRemovesOtherVersionsAndFilesOlderThanFourteenDays)
	{
		const std::string names[] = {"1.2.30", "11.2.3", "1.2", "0.9.0"};
		for (const std::string& other : names)
			touch(root() / other / "old_simus.qxf");
		touch(root() / "a-file-beside-the-folders");
		const auto days = [](int n) { return std::chrono::seconds(n * 86400); };
		touch(versionFolder() / "fifteen_days.xml");
		makeOld(versionFolder() / "fifteen_days.xml", days(15));
		touch(versionFolder() / "thirteen_days.xml");
		makeOld(versionFolder() / "thirteen_days.xml", days(13));
		touch(versionFolder() / "fourteen_days_and_a_minute.xml");
		makeOld(versionFolder() / "fourteen_days_and_a_minute.xml", days(14) + std::chrono::seconds(60));
		touch(versionFolder() / "new.xml");
		touch(versionFolder() / "sub" / "kept.xml");
		makeOld(versionFolder() / "sub" / "kept.xml", days(30));

		maintainSimusCache();

		EXPECT_EQ(fileNames(root()), (std::set<std::string>{"1.2.3", "a-file-beside-the-folders"}));
		EXPECT_EQ(fileNames(versionFolder()), (std::set<std::string>{"thirteen_days.xml", "new.xml", "sub"}));
	}

	TEST_F(SimusCacheTest, WithoutCachingTheWholeCacheGoesAndNothingIsStored)
	{
		touch(root() / "0.9.0" / "old_simus.qxf");
		touch(versionFolder() / "entry_simus.qxf");
		SimusContext context;
		ASSERT_NE(simulate(context, false), nullptr);
		EXPECT_FALSE(std::filesystem::exists(root()));
		EXPECT_TRUE(std::filesystem::exists(tmp.path() / "Velquari" / "Quorvane"));
	}

	TEST_F(SimusCacheTest, WithoutAnAvailableSimulatorTheCacheIsLeftAlone)
	{
		touch(versionFolder() / "entry_simus.qxf");
		Resource::removeRepository(&scripts);
		SimusContext context;
		Resource::addRepository(&scripts);
		EXPECT_EQ(simulate(context, false), nullptr);
		EXPECT_TRUE(std::filesystem::exists(versionFolder() / "entry_simus.qxf"));
	}
}
