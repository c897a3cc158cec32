#include "simulation/SimusCache.h"

#include "simulation/SimusContext.h"
#include "simulation/SimusTestSupport.h"
#include "support/LogCapture.h"

#include <velquari/Core/PropertiesIO.h>
#include <velquari/Lib/ImageFile.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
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

		/// The user's own folder in the temporary folder, which holds the cache.
		std::string userFolder() { return "Velquari-" + std::to_string(::geteuid()); }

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
				return tmp.path() / userFolder() / "Quorvane" / "SimulatedChannnelDataStream_cache";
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
		          (tmp.path() / userFolder() / "Quorvane/SimulatedChannnelDataStream_cache/0.0.0").string());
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

	// Upkeep removes only what the cache itself writes: entry files (with the temporary names of
	// their writers) and version folders that this leaves empty.
	TEST_F(SimusCacheTest, MaintenanceRemovesOtherVersionsAndEntriesOlderThanFourteenDays)
	{
		for (const std::string other : {"1.2.30", "11.2.3", "0.9.0", "1.2.3-beta", "1.2.3+7"})
		{
			touch(root() / other / "1_simus.qxf");
			touch(root() / other / "1_parametrization.xml.tmp77");
		}
		touch(root() / "0.8.0" / "2_simus.qxf");
		touch(root() / "0.8.0" / "notes.txt");
		touch(root() / "1.2" / "1_simus.qxf");
		touch(root() / "a-file-beside-the-folders");
		const auto days = [](int n) { return std::chrono::seconds(n * 86400); };
		const std::pair<const char*, std::chrono::seconds> aged[] = {
		    {"15_simus.qxf", days(15)},
		    {"13_parametrization.xml", days(13)},
		    {"14_simus.qxf", days(14) + std::chrono::seconds(60)},
		    {"16_simus.qxf.partial", days(15)},
		    {"17_parametrization.xml.partial-12-3", days(15)},
		    {"1_parametrization.xml", std::chrono::seconds(0)},
		    {"notes.xml", days(30)},
		    {"sub/2_simus.qxf", days(30)},
		};
		for (const auto& [name, age] : aged)
		{
			touch(versionFolder() / name);
			makeOld(versionFolder() / name, age);
		}

		maintainSimusCache();

		EXPECT_EQ(fileNames(root()), (std::set<std::string>{"1.2.3", "0.8.0", "1.2", "a-file-beside-the-folders"}));
		EXPECT_EQ(fileNames(root() / "0.8.0"), std::set<std::string>{"notes.txt"});
		EXPECT_EQ(fileNames(root() / "1.2"), std::set<std::string>{"1_simus.qxf"});
		EXPECT_EQ(fileNames(versionFolder()),
		          (std::set<std::string>{"13_parametrization.xml", "1_parametrization.xml", "notes.xml", "sub"}));
		EXPECT_EQ(fileNames(versionFolder() / "sub"), std::set<std::string>{"2_simus.qxf"});
	}

	TEST_F(SimusCacheTest, WithoutCachingTheWholeCacheGoesAndNothingIsStored)
	{
		touch(root() / "0.9.0" / "3_simus.qxf");
		touch(versionFolder() / "4_simus.qxf");
		SimusContext context;
		ASSERT_NE(simulate(context, false), nullptr);
		EXPECT_FALSE(std::filesystem::exists(root()));
		EXPECT_TRUE(std::filesystem::exists(tmp.path() / userFolder() / "Quorvane"));
	}

	// The cache's folders are made for the user alone.
	TEST_F(SimusCacheTest, TheCacheFoldersAreMadeForTheUserAlone)
	{
		SimusContext context;
		ASSERT_NE(simulate(context), nullptr);
		for (const std::filesystem::path& folder : {tmp.path() / userFolder(), tmp.path() / userFolder() / "Quorvane", root(),
		                                             versionFolder()})
		{
			struct stat status{};
			ASSERT_EQ(::lstat(folder.c_str(), &status), 0) << folder;
			EXPECT_TRUE(S_ISDIR(status.st_mode)) << folder;
			EXPECT_EQ(status.st_mode & 07777, 0700u) << folder;
			EXPECT_EQ(status.st_uid, ::geteuid()) << folder;
		}
	}

	namespace
	{
		/// Every path below `folder` (links not followed), relative, with the content of each file.
		std::map<std::string, std::string> treeOf(const std::filesystem::path& folder)
		{
			std::map<std::string, std::string> tree;
			for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
			{
				std::string content;
				if (entry.is_regular_file())
				{
					std::ifstream in(entry.path());
					content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
				}
				tree[std::filesystem::relative(entry.path(), folder).string()] = content;
			}
			return tree;
		}

		/// A folder of someone else's, with what a link to it would expose to the cache's upkeep.
		std::filesystem::path victimFolder(const std::filesystem::path& where)
		{
			const std::filesystem::path victim = where / "victim";
			touch(victim / "0.9.0" / "1_simus.qxf");
			touch(victim / "1.2.3" / "2_simus.qxf");
			touch(victim / "3_simus.qxf");
			touch(victim / "Quorvane" / "SimulatedChannnelDataStream_cache" / "0.9.0" / "4_simus.qxf");
			touch(victim / "SimulatedChannnelDataStream_cache" / "0.9.0" / "5_simus.qxf");
			touch(victim / "kept" / "file");
			for (const auto& entry : std::filesystem::recursive_directory_iterator(victim))
				if (entry.is_regular_file())
					makeOld(entry.path(), std::chrono::hours(24 * 30));
			return victim;
		}

		int warningsWith(const LogCapture& log, const std::string& message)
		{
			int count = 0;
			for (const auto& e : log.entries())
				count += e.level == Log::Warning && e.category == category && e.message == message;
			return count;
		}
	}

	// A link planted where one of the cache's folders goes (any user can create one in the shared
	// temporary folder before a run as root): the folder is not used, the link not followed, what it
	// points to is left alone; the simulations run uncached and say so once.
	TEST_F(SimusCacheTest, APlantedLinkIsNeitherFollowedNorUsed)
	{
		const std::filesystem::path user = tmp.path() / userFolder();
		const std::filesystem::path levels[] = {user, user / "Quorvane", root(), versionFolder()};
		for (const std::filesystem::path& link : levels)
		{
			SCOPED_TRACE(link.string());
			std::filesystem::remove_all(user);
			std::filesystem::remove_all(tmp.path() / "victim");
			const std::filesystem::path victim = victimFolder(tmp.path());
			const auto before = treeOf(victim);
			std::filesystem::create_directories(link.parent_path());
			std::filesystem::create_directory_symlink(victim, link);

			const std::string refused = "The SIMUS cache folder " + link.string() +
			                            " is not used: it is a symbolic link; simulations are not cached";
			SimusContext context;
			LogCapture log;
			ASSERT_NE(simulate(context), nullptr);
			const int calls = simusCalls();
			ASSERT_NE(simulate(context), nullptr);
			EXPECT_GT(simusCalls(), calls) << "not cached";
			EXPECT_EQ(warningsWith(log, refused), 1) << "said once";
			// Neither caching off nor the upkeep of its own reach through the link.
			ASSERT_NE(simulate(context, false), nullptr);
			maintainSimusCache();
			EXPECT_EQ(loadCachedSimusResult(acquisition, layout, scatterers, offsets), nullptr);
			SharedImageSet result;
			result.add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Float, 8, 40, 2))));
			EXPECT_FALSE(storeSimusResult(acquisition, layout, scatterers, offsets, result));
			EXPECT_EQ(treeOf(victim), before);
			EXPECT_TRUE(std::filesystem::is_symlink(link));
		}
	}

	// A cache folder that others may write to (they could swap its entries, or plant links in it) is
	// not used either, nor is one that belongs to someone else.
	TEST_F(SimusCacheTest, AFolderThatOthersMayWriteToOrOwnIsNotUsed)
	{
		const std::filesystem::path user = tmp.path() / userFolder();
		struct Case
		{
			std::filesystem::path folder;
			mode_t mode;
			uid_t owner;
			std::string problem;
		};
		std::vector<Case> cases = {
		    {user, 0770, ::geteuid(), "others may write to it (mode 0770)"},
		    {user, 0777, ::geteuid(), "others may write to it (mode 0777)"},
		    {user, 01777, ::geteuid(), "others may write to it (mode 1777)"},
		    {root(), 0720, ::geteuid(), "others may write to it (mode 0720)"},
		    {versionFolder(), 0702, ::geteuid(), "others may write to it (mode 0702)"},
		};
		// Only root can give a folder away; the tool runs as root.
		if (::geteuid() == 0)
		{
			cases.push_back({user, 0700, 65534, "it belongs to user 65534 instead of 0"});
			cases.push_back({root(), 0700, 65534, "it belongs to user 65534 instead of 0"});
		}
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.folder.string() + ": " + c.problem);
			std::filesystem::remove_all(user);
			std::filesystem::create_directories(versionFolder());
			touch(versionFolder() / "3_simus.qxf");
			makeOld(versionFolder() / "3_simus.qxf", std::chrono::hours(24 * 30));
			ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
			ASSERT_EQ(::chown(c.folder.c_str(), c.owner, gid_t(-1)), 0);
			const auto before = treeOf(user);

			SimusContext context;
			LogCapture log;
			ASSERT_NE(simulate(context), nullptr);
			ASSERT_NE(simulate(context), nullptr);
			EXPECT_EQ(warningsWith(log, "The SIMUS cache folder " + c.folder.string() + " is not used: " + c.problem +
			                                "; simulations are not cached"),
			          1);
			ASSERT_NE(simulate(context, false), nullptr);
			maintainSimusCache();
			EXPECT_EQ(treeOf(user), before) << "nothing written, nothing removed";
			std::filesystem::permissions(c.folder, std::filesystem::perms::owner_all);
			ASSERT_EQ(::chown(c.folder.c_str(), ::geteuid(), gid_t(-1)), 0);
		}
	}

	// Inside a usable cache, links that look like its own entries or version folders are left
	// alone by the upkeep and by switching caching off, and so is what they point to.
	TEST_F(SimusCacheTest, UpkeepFollowsNoLinkInsideTheCache)
	{
		const std::filesystem::path victim = victimFolder(tmp.path());
		const auto before = treeOf(victim);
		std::filesystem::create_directories(versionFolder());
		std::filesystem::create_directory_symlink(victim, root() / "0.9.0");
		std::filesystem::create_directory_symlink(victim / "1.2.3", versionFolder() / "sub");
		std::filesystem::create_symlink(victim / "3_simus.qxf", versionFolder() / "5_simus.qxf");

		maintainSimusCache();
		EXPECT_EQ(treeOf(victim), before);
		EXPECT_TRUE(std::filesystem::is_symlink(root() / "0.9.0"));
		EXPECT_TRUE(std::filesystem::is_symlink(versionFolder() / "5_simus.qxf"));

		SimusContext context;
		ASSERT_NE(simulate(context, false), nullptr);
		EXPECT_EQ(treeOf(victim), before);
		EXPECT_TRUE(std::filesystem::is_symlink(root() / "0.9.0"));
	}

	TEST_F(SimusCacheTest, WithoutAnAvailableSimulatorTheCacheIsLeftAlone)
	{
		touch(versionFolder() / "1_simus.qxf");
		Resource::removeRepository(&scripts);
		SimusContext context;
		context.initialize();
		Resource::addRepository(&scripts);
		EXPECT_EQ(simulate(context, false), nullptr);
		EXPECT_TRUE(std::filesystem::exists(versionFolder() / "1_simus.qxf"));
	}
}

namespace Velquari::US
{
	namespace
	{
		/// The float echoes the cache fixture's acquisition takes (8 receiving elements, 2 events),
		/// every sample `value`.
		SharedImageSet echoes(float value, int rows = 40)
		{
			auto image = std::make_unique<TypedImage<float>>(ImageDescriptor(PixelType::Float, 8, rows, 2));
			std::fill_n(image->pointer(), image->descriptor().pixelCount(), value);
			SharedImageSet set;
			set.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(image))));
			set.setKind(2);
			return set;
		}

		/// Whether `path` is a symbolic link (not followed).
		bool isLink(const std::filesystem::path& path)
		{
			struct stat status{};
			return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
		}

		/// Exchanges the two names atomically, as another user racing the tool would.
		void exchange(const std::filesystem::path& a, const std::filesystem::path& b)
		{
			ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0)
			    << a << " " << b << ": " << std::strerror(errno);
		}

		/// Bytes read by this process so far (read and pread calls of every thread).
		std::uint64_t bytesRead()
		{
			std::ifstream io("/proc/self/io");
			std::string key;
			std::uint64_t value = 0;
			while (io >> key >> value)
				if (key == "rchar:")
					return value;
			ADD_FAILURE() << "no rchar in /proc/self/io";
			return 0;
		}

		/// A test that swaps one of the cache's folders for a link to a folder of someone else's
		/// each time the cache has checked its folders, as a user racing root's run would.
		class SimusCacheSwapTest : public SimusCacheTest
		{
		protected:
			void TearDown() override
			{
				setSimusCacheCheckedHook({});
				SimusCacheTest::TearDown();
			}

			/// From now on, each check of the folders is followed by `folder` being swapped for a
			/// link to `victim` (at the latest until `restore`).
			void swapAfterEachCheck(const std::filesystem::path& folder, const std::filesystem::path& victim)
			{
				m_folder = folder;
				m_aside = folder.parent_path() / "swapped";
				std::filesystem::create_directory_symlink(victim, m_aside);
				setSimusCacheCheckedHook([this] {
					if (!isLink(m_folder))
					{
						exchange(m_folder, m_aside);
						++swaps;
					}
				});
			}
			/// Puts the real folder back under its name.
			void restore()
			{
				if (isLink(m_folder))
					exchange(m_folder, m_aside);
			}

			int swaps = 0;

		private:
			std::filesystem::path m_folder;
			std::filesystem::path m_aside;
		};
	}

	// Each cache operation finds its folders checked, and then, before it touches an entry, the user's
	// folder (or one below it) swapped for a link to another user's tree that mirrors the cache and
	// holds an entry of the same key: the operation goes on in the folder it checked, through its
	// descriptor, and the other tree stays as it was.
	TEST_F(SimusCacheSwapTest, AFolderSwappedForALinkAfterTheCheckIsNotUsedByPath)
	{
		const std::filesystem::path user = tmp.path() / userFolder();
		const std::vector<std::string> levels = {userFolder(), "Quorvane", "SimulatedChannnelDataStream_cache", "1.2.3"};
		for (std::size_t swapped = 0; swapped < levels.size(); ++swapped)
		{
			std::filesystem::path folder = tmp.path();
			for (std::size_t k = 0; k <= swapped; ++k)
				folder /= levels[k];
			SCOPED_TRACE(folder.string());
			std::filesystem::remove_all(user);
			std::filesystem::remove_all(tmp.path() / "victim");
			// The other user's tree: what the cache's paths would reach through the link.
			std::filesystem::path victimVersion = tmp.path() / "victim";
			for (std::size_t k = swapped + 1; k < levels.size(); ++k)
				victimVersion /= levels[k];
			std::filesystem::create_directories(victimVersion);
			ASSERT_TRUE(writeImageSet(echoes(7), (victimVersion / (key() + "_simus.qxf")).string()));
			ASSERT_TRUE(PropertiesIO::saveToXML(simusParametrization(acquisition, layout, scatterers, offsets),
			                                    (victimVersion / (key() + "_parametrization.xml")).string(),
			                                    PropertiesIO::Xml, ""));
			touch(victimVersion / "9_simus.qxf");
			makeOld(victimVersion / "9_simus.qxf", std::chrono::hours(24 * 30));
			if (swapped < 3)
				touch(victimVersion.parent_path() / "0.9.0" / "1_simus.qxf");
			const auto before = treeOf(tmp.path() / "victim");

			std::filesystem::create_directories(versionFolder());
			swapAfterEachCheck(folder, tmp.path() / "victim");
			const std::filesystem::path real = folder.parent_path() / "swapped";
			const std::filesystem::path realVersion = real / std::filesystem::relative(versionFolder(), folder);

			// Stored in the folder checked.
			EXPECT_TRUE(storeSimusResult(acquisition, layout, scatterers, offsets, echoes(0.5f)));
			EXPECT_EQ(fileNames(realVersion), (std::set<std::string>{key() + "_simus.qxf", key() + "_parametrization.xml"}));
			restore();

			// Read from it: the echoes stored, not the other tree's.
			const std::unique_ptr<SharedImageSet> loaded = loadCachedSimusResult(acquisition, layout, scatterers, offsets);
			ASSERT_NE(loaded, nullptr);
			EXPECT_EQ(static_cast<const float*>(loaded->get(0)->mem().data())[0], 0.5f);
			restore();

			// A miss removes the entry checked, an old entry goes from there alone.
			const auto xml = versionFolder() / (key() + "_parametrization.xml");
			ASSERT_TRUE(PropertiesIO::saveToXML(Properties("other"), xml.string(), PropertiesIO::Xml, ""));
			touch(versionFolder() / "9_simus.qxf");
			makeOld(versionFolder() / "9_simus.qxf", std::chrono::hours(24 * 30));
			EXPECT_EQ(loadCachedSimusResult(acquisition, layout, scatterers, offsets), nullptr);
			EXPECT_TRUE(fileNames(realVersion).empty());
			restore();

			// Switching caching off removes nothing through the link either.
			removeSimusCache();
			restore();

			EXPECT_EQ(swaps, 4) << "every operation met a swapped folder";
			EXPECT_EQ(treeOf(tmp.path() / "victim"), before);
			setSimusCacheCheckedHook({});
			std::filesystem::remove(real);
			swaps = 0;
		}
	}

	// The SIMUS script keeps at most the frame's samples of each event: an entry declaring more is
	// foreign or damaged. A sparse file declaring 65,536 rows (the most an image file holds) costs
	// its header to refuse, not its samples.
	TEST_F(SimusCacheTest, AnEntryDeclaringMoreRowsThanTheFrameIsRefusedBeforeItsSamplesAreRead)
	{
		const PulseEchoEvent::Receive& receive = acquisition.events().front().receive;
		const int frameRows = int(std::floor(receive.samplingFrequency * receive.endTime));
		ASSERT_GT(frameRows, 100);
		for (const int rows : {1, frameRows})
		{
			SCOPED_TRACE(rows);
			ASSERT_TRUE(storeSimusResult(acquisition, layout, scatterers, offsets, echoes(0.25f, rows)));
			const auto loaded = loadCachedSimusResult(acquisition, layout, scatterers, offsets);
			ASSERT_NE(loaded, nullptr);
			EXPECT_EQ(loaded->get(0)->descriptor().height, rows);
		}

		for (const int rows : {frameRows + 1, 65536})
		{
			SCOPED_TRACE(rows);
			// The header of such a file, then a hole where its samples would be.
			ASSERT_TRUE(storeSimusResult(acquisition, layout, scatterers, offsets, echoes(0.25f)));
			std::string bytes;
			ASSERT_TRUE(encodeImageSet(echoes(0.25f, rows), bytes));
			std::uint32_t headerLength = 0;
			std::memcpy(&headerLength, bytes.data() + 4, 4);
			const auto image = versionFolder() / (key() + "_simus.qxf");
			{
				std::ofstream out(image, std::ios::binary | std::ios::trunc);
				out.write(bytes.data(), std::streamsize(8 + headerLength));
			}
			std::filesystem::resize_file(image, bytes.size());
			bytes = std::string();

			LogCapture log;
			const std::uint64_t readBefore = bytesRead();
			EXPECT_EQ(loadCachedSimusResult(acquisition, layout, scatterers, offsets), nullptr);
			EXPECT_LT(bytesRead() - readBefore, std::uint64_t(1) << 20) << "the samples were read";
			EXPECT_TRUE(log.contains(Log::Debug, category, "The cached simulation result does not fit the frame acquisition"));
			EXPECT_TRUE(fileNames(versionFolder()).empty());
		}
	}

	// An entry file that is not a regular file of the folder (a link to a valid entry elsewhere, a
	// FIFO that would hold the stream) is a miss; what it names is left alone.
	TEST_F(SimusCacheTest, AnEntryFileThatIsALinkOrAFifoIsAMissAndNotFollowed)
	{
		ASSERT_TRUE(storeSimusResult(acquisition, layout, scatterers, offsets, echoes(0.5f)));
		const std::filesystem::path elsewhere = tmp.path() / "elsewhere";
		std::filesystem::create_directories(elsewhere);
		for (const std::string file : {"_simus.qxf", "_parametrization.xml"})
		{
			SCOPED_TRACE(file);
			const auto entry = versionFolder() / (key() + file);
			std::filesystem::copy_file(entry, elsewhere / file, std::filesystem::copy_options::overwrite_existing);
			std::filesystem::remove(entry);
			std::filesystem::create_symlink(elsewhere / file, entry);
			EXPECT_EQ(loadCachedSimusResult(acquisition, layout, scatterers, offsets), nullptr);
			std::filesystem::remove(entry);
			ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
			EXPECT_EQ(loadCachedSimusResult(acquisition, layout, scatterers, offsets), nullptr);
			// A new store replaces the name itself, never what a link there names.
			std::filesystem::remove(entry);
			std::filesystem::create_symlink(elsewhere / file, entry);
			const auto before = treeOf(elsewhere);
			ASSERT_TRUE(storeSimusResult(acquisition, layout, scatterers, offsets, echoes(0.75f)));
			EXPECT_FALSE(isLink(entry));
			EXPECT_EQ(treeOf(elsewhere), before);
			const auto loaded = loadCachedSimusResult(acquisition, layout, scatterers, offsets);
			ASSERT_NE(loaded, nullptr);
			EXPECT_EQ(static_cast<const float*>(loaded->get(0)->mem().data())[0], 0.75f);
		}
	}
}
