/*
 * Exercises several host-side utilities: version text, the plug-in registry and its entry states,
 * ByteBufferView text, Filesystem paths, folders and timestamps, and PropertiesIO. Each filesystem
 * test works in its own Folder under the working directory, which is deleted afterwards. The
 * PropertiesIO tests fix how a save replaces its target. It must never write through a second hard
 * link, and it must neither follow nor remove a link placed at the temporary name. It must keep
 * the target's mode and its symlink, and it must refuse another user's file in a sticky folder,
 * leaving nothing behind in every case.
 */
#include <velquari/Core/ByteBuffer.h>
#include <velquari/Core/Filesystem.h>
#include <velquari/Core/PluginManager.h>
#include <velquari/Core/PropertiesIO.h>
#include <velquari/Core/Version.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace Velquari;

namespace
{
	/// A fresh folder of the test's own in the working directory, removed afterwards.
	class Folder
	{
	public:
		// The process id separates concurrent runs of the binary and the test name separates
		// tests; remove_all first clears anything an earlier run left there.
		Folder()
		{
			const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
			path = std::filesystem::current_path() / ("host-fs-" + std::to_string(::getpid()) + "-" + info->name());
			std::filesystem::remove_all(path);
			std::filesystem::create_directories(path);
		}
		~Folder()
		{
			// The error_code overload is used so that a failed cleanup cannot throw from a
			// destructor.
			std::error_code error;
			std::filesystem::remove_all(path, error);
		}
		std::filesystem::path path;
	};

	// Reads the whole file in binary mode, so the comparisons check the exact bytes written.
	std::string contents(const std::filesystem::path& file)
	{
		std::ifstream in(file, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}

	// A minimal PluginBase whose overrides return empty values; it serves as a distinct address to
	// register and to read the default version from.
	class NamedPlugin : public PluginBase
	{
	public:
		std::string maker() const override { return ""; }
		std::string description() const override { return ""; }
		std::vector<std::string> dependencies() const override { return {}; }
		int init() override { return 0; }
	};
}

TEST(Version, TextWithOptionalSuffixAndBuild)
{
	EXPECT_EQ(Utils::Version(0, 0, 0).toString(), "0.0.0");
	EXPECT_EQ(Utils::Version(4, 5, 12, "", "").toString(), "4.5.12");
	EXPECT_EQ(Utils::Version(1, 2, 3, "beta").toString(), "1.2.3-beta");
	EXPECT_EQ(Utils::Version(1, 2, 3, "", "abc").toString(), "1.2.3+abc");
	EXPECT_EQ(Utils::Version(1, 2, 3, "rc1", "abc").toString(), "1.2.3-rc1+abc");
	// NamedPlugin does not override version, and the default reads 0.0.0.
	EXPECT_EQ(NamedPlugin().version().toString(), "0.0.0");
}

TEST(PluginManagerList, EntriesInOrderWithTheirStates)
{
	NamedPlugin a, b;
	{
		// Each ScopedEntry lists its plug-in only for this block; the loop after the block checks
		// that both entries are gone.
		PluginManager::ScopedEntry first("A", &a, PluginManager::Loaded);
		PluginManager::ScopedEntry second("B", &b, PluginManager::Initialized);
		PluginManager::setState(&a, PluginManager::Initialized);
		// Listing an object again changes its entry only.
		PluginManager::add("B2", &b, PluginManager::Loaded);
		// An entry for a null plug-in is not listed: the expected result below has no "null"
		// entry.
		PluginManager::add("null", nullptr, PluginManager::Loaded);
		std::vector<std::pair<std::string, int>> listed;
		for (const PluginManager::Entry& e : PluginManager::get())
			if (e.plugin == &a || e.plugin == &b || e.id == "null")
				listed.emplace_back(e.id, e.state);
		// setState moved A to 3 (Initialized), and b's single entry took the id and state of the
		// later add, B2 with 2 (Loaded).
		EXPECT_EQ(listed, (std::vector<std::pair<std::string, int>>{{"A", 3}, {"B2", 2}}));
	}
	for (const PluginManager::Entry& e : PluginManager::get())
		EXPECT_TRUE(e.plugin != &a && e.plugin != &b);
}

TEST(LoadedPluginList, ListedWhileLoadedInTheStateInitReached)
{
	// Returns the listed state for an id, or -1 when no entry has that id.
	const auto stateOf = [](const std::string& id) {
		for (const PluginManager::Entry& e : PluginManager::get())
			if (e.id == id)
				return e.state;
		return -1;
	};
	{
		// Constructing the LoadedPlugin alone lists it as Loaded, before init is ever called.
		LoadedPlugin loaded(TEST_PLUGIN_0);
		EXPECT_EQ(stateOf("Test.Plugin"), PluginManager::Loaded);
		// This plug-in's init fails (42): it stays loaded only.
		EXPECT_EQ(loaded.init(), 42);
		EXPECT_EQ(stateOf("Test.Plugin"), PluginManager::Loaded);
	}
	// Destroying the LoadedPlugin removes its entry.
	EXPECT_EQ(stateOf("Test.Plugin"), -1);
}

TEST(ByteBufferView, TextOfTheBytesNulIncluded)
{
	const ByteBuffer bytes{'a', 0, 'b'};
	// The expected string is built with an explicit length of 3, so the embedded NUL must be kept.
	EXPECT_EQ(ByteBufferView(bytes).toString(), std::string("a\0b", 3));
	EXPECT_EQ(ByteBufferView().toString(), "");
}

TEST(Filesystem, TempDirectoryFollowsTmpdir)
{
	// The old value is copied before setenv, because the pointer from getenv may not stay valid;
	// it is put back only if it was set.
	const char* previous = std::getenv("TMPDIR");
	const std::string saved = previous ? previous : "";
	::setenv("TMPDIR", "/some/where", 1);
	EXPECT_EQ(Filesystem::tempDirectory().string(), "/some/where");
	::unsetenv("TMPDIR");
	// With TMPDIR unset, the result falls back to /tmp.
	EXPECT_EQ(Filesystem::tempDirectory().string(), "/tmp");
	if (previous)
		::setenv("TMPDIR", saved.c_str(), 1);
}

TEST(Filesystem, PathsJoinAndName)
{
	EXPECT_EQ((Filesystem::Path("/a") / "b" / "c.txt").string(), "/a/b/c.txt");
	// A trailing slash on the left operand does not double the separator.
	EXPECT_EQ((Filesystem::Path("/a/") / "b").string(), "/a/b");
	EXPECT_EQ(Filesystem::Path("/a/b/c.txt").fileName(), "c.txt");
	// A trailing slash is ignored, so the last folder's name is returned.
	EXPECT_EQ(Filesystem::Path("/a/dir/").fileName(), "dir");
}

TEST(Filesystem, CreateScanRemove)
{
	Folder folder;
	const Filesystem::Directory deep(Filesystem::Path(folder.path.string()) / "x" / "y" / "z");
	EXPECT_FALSE(deep.exists());
	EXPECT_TRUE(deep.createRecursive());
	EXPECT_TRUE(deep.exists());
	// The files are written out of name order so that SortByName has to reorder them; y is the
	// folder created above.
	for (const char* name : {"b.txt", "a.txt", "c"})
		std::ofstream(folder.path / "x" / name) << name;
	const Filesystem::Directory x(Filesystem::Path(folder.path.string()) / "x");
	std::vector<std::string> names;
	for (const Filesystem::Path& p : x.scan(Filesystem::Directory::SortByName))
		names.push_back(p.string());
	const std::string base = (folder.path / "x").string() + "/";
	// Scan results are full paths, and the folder y sorts among the files by name alone.
	EXPECT_EQ(names, (std::vector<std::string>{base + "a.txt", base + "b.txt", base + "c", base + "y"}));
	EXPECT_TRUE(Filesystem::Path(base + "y").isDirectory());
	EXPECT_TRUE(Filesystem::Path(base + "c").isFile());
	EXPECT_EQ(x.scan(Filesystem::Directory::Unsorted).size(), 4u);

	EXPECT_TRUE(Filesystem::File(Filesystem::Path(base + "a.txt")).remove());
	// Removing a file that is already gone reports false.
	EXPECT_FALSE(Filesystem::File(Filesystem::Path(base + "a.txt")).remove());
	EXPECT_TRUE(x.removeRecursive());
	EXPECT_FALSE(x.exists());
	// Unlike File::remove, removing a folder that no longer exists still reports success.
	EXPECT_TRUE(x.removeRecursive());
	// Scanning a missing folder gives an empty list.
	EXPECT_TRUE(x.scan(1).empty());
}

TEST(Filesystem, LastModifiedInSecondsSince1970)
{
	Folder folder;
	const auto file = folder.path / "f";
	std::ofstream(file) << "f";
	// 1000000000 seconds after 1970 is set as both the access and the modification time, so
	// lastModified must return exactly that count.
	const timespec t{1000000000, 0};
	const timespec times[2] = {t, t};
	ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
	EXPECT_EQ(Filesystem::Path(file.string()).lastModified(), 1000000000);
	// A missing file gives -1.
	EXPECT_EQ(Filesystem::Path((folder.path / "missing").string()).lastModified(), -1);
}

TEST(PropertiesIO, TextAndFileRoundTripAndExactComparison)
{
	Folder folder;
	Properties p("root");
	p.setParam("x", 0.1);
	// A nested block holding a vector of Eigen vectors checks that sub-properties and vector
	// values survive the trip through the file.
	p.addSubProperties("block")->setParam("v", std::vector<Eigen::Vector3d>{{1, 2, 3}});
	EXPECT_EQ(PropertiesIO::saveToString(p, PropertiesIO::Xml, ""), p.toXml());
	// 7 is not one of the formats, so no text is produced.
	EXPECT_FALSE(PropertiesIO::saveToString(p, 7, ""));
	const std::string path = (folder.path / "p.xml").string();
	ASSERT_TRUE(PropertiesIO::saveToXML(p, path, PropertiesIO::Xml, ""));
	const auto loaded = PropertiesIO::loadFromXML(path);
	ASSERT_NE(loaded, nullptr);
	EXPECT_TRUE(loaded->compareWith(p, Properties::CompareExact));
	// A change in the tenth decimal place must be detected, so CompareExact allows no tolerance.
	loaded->subProperties("block")->setParam("v", std::vector<Eigen::Vector3d>{{1, 2, 3.0000000001}});
	EXPECT_FALSE(loaded->compareWith(p, Properties::CompareExact));
	EXPECT_EQ(PropertiesIO::loadFromXML((folder.path / "missing.xml").string()), nullptr);
	// Nothing of the temporary file stays.
	EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path), std::filesystem::directory_iterator()), 1);
}

TEST(PropertiesIO, AFileIsReplacedWholeNeverRewrittenInPlace)
{
	Folder folder;
	const auto path = folder.path / "p.xml";
	std::ofstream(path) << "old";
	// A second hard link to the same file shows whether the save wrote into the existing file or
	// replaced it: that name must still read "old" afterwards.
	std::filesystem::create_hard_link(path, folder.path / "second-name");
	Properties p;
	p.setParam("k", 1);
	ASSERT_TRUE(PropertiesIO::saveToXML(p, path.string(), PropertiesIO::Xml, ""));
	EXPECT_EQ(contents(folder.path / "second-name"), "old");
	EXPECT_EQ(contents(path), p.toXml());
	// A folder that cannot take the file: refused, nothing left behind.
	EXPECT_FALSE(PropertiesIO::saveToXML(p, (folder.path / "no" / "p.xml").string(), PropertiesIO::Xml, ""));
}

// Another user may plant a link where the temporary file goes: it is neither followed nor removed,
// and the file is written all the same.
TEST(PropertiesIO, ALinkPlantedAtTheTemporaryNameIsNotFollowed)
{
	Folder folder;
	const auto path = folder.path / "p.xml";
	const auto victim = folder.path / "victim";
	std::ofstream(victim) << "kept";
	// The temporary name is the target's name with .partial appended; the link placed there points
	// at victim.
	const auto planted = folder.path / "p.xml.partial";
	std::filesystem::create_symlink(victim, planted);
	Properties p;
	p.setParam("k", 1);
	ASSERT_TRUE(PropertiesIO::saveToXML(p, path.string(), PropertiesIO::Xml, ""));
	EXPECT_EQ(contents(victim), "kept");
	EXPECT_EQ(contents(path), p.toXml());
	EXPECT_TRUE(std::filesystem::is_symlink(planted));
	// Three entries remain: victim, the planted link and the new p.xml, so no other temporary file
	// was left.
	EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path), std::filesystem::directory_iterator()), 3);
}

// The file is written as every output is: a private file stays private, and a link stays a link
// with what it names written (a rename by path replaced both with a new file of default rights).
TEST(PropertiesIO, AFileKeepsItsPermissionsAndALinkStaysALink)
{
	Properties p;
	p.setParam("k", 1);
	// Each pass starts from a file with mode 0600 and a symlink named link.xml that points to it;
	// the first pass saves through the file's own name, the second through the link.
	for (const char* name : {"private.xml", "link.xml"})
	{
		SCOPED_TRACE(name);
		Folder folder;
		const auto file = folder.path / "private.xml";
		std::ofstream(file) << "old";
		ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
		std::filesystem::create_symlink("private.xml", folder.path / "link.xml");
		ASSERT_TRUE(PropertiesIO::saveToXML(p, (folder.path / name).string(), PropertiesIO::Xml, ""));
		EXPECT_EQ(contents(file), p.toXml());
		struct stat info{};
		ASSERT_EQ(::lstat(file.c_str(), &info), 0);
		// Only the permission bits are compared; mode 0600 must survive the save in both passes.
		EXPECT_EQ(info.st_mode & 07777, 0600u);
		EXPECT_TRUE(std::filesystem::is_symlink(folder.path / "link.xml"));
		// Two entries, the file and the link, so the link was not replaced by a regular file and
		// no temporary file remains.
		EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path), std::filesystem::directory_iterator()), 2);
	}
}

// In a sticky folder anyone may write to (as /tmp), a file of another user may have been planted
// to have it overwritten by whoever runs as root: it is left as it is.
TEST(PropertiesIO, AnotherUsersFileInASharedStickyFolderIsNotReplaced)
{
	// Giving a file to another user needs chown as root, so the test runs only with effective uid
	// 0.
	if (::geteuid() != 0)
		GTEST_SKIP() << "files of another user can be made by root only";
	// The test only needs an owner other than the user running it.
	constexpr uid_t kOtherUser = 65534;
	Folder folder;
	const auto shared = folder.path / "shared";
	std::filesystem::create_directory(shared);
	// Mode 01777 makes the folder writable by everyone, with the sticky bit set, as /tmp is.
	ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
	const auto planted = shared / "p.xml";
	std::ofstream(planted) << "theirs";
	ASSERT_EQ(::chown(planted.c_str(), kOtherUser, kOtherUser), 0);
	Properties p;
	p.setParam("k", 1);
	EXPECT_FALSE(PropertiesIO::saveToXML(p, planted.string(), PropertiesIO::Xml, ""));
	EXPECT_EQ(contents(planted), "theirs");
	struct stat info{};
	ASSERT_EQ(::lstat(planted.c_str(), &info), 0);
	EXPECT_EQ(info.st_uid, kOtherUser);
	// Only the planted file remains, so no temporary file was left in the shared folder.
	EXPECT_EQ(std::distance(std::filesystem::directory_iterator(shared), std::filesystem::directory_iterator()), 1);
}
