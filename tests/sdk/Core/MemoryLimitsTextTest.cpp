/*
 * Tests the text parsers behind the memory limits, each given literal file contents rather than
 * files it reads itself. kilobyteLine reads one "Name: N kB" line, and cgroupBytes reads a cgroup
 * limit file. memoryMounts finds the memory hierarchies in mountinfo text, and cgroupPath picks
 * the process's cgroup for v1 or v2. cgroupFolders lists the folders from that cgroup up to its
 * mount. Text a parser cannot read gives nullopt or an empty list, and the cases fix where those
 * edges lie.
 */
#include <velquari/Core/detail/MemoryLimitsText.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Velquari::detail::MemoryLimits
{
	namespace
	{
		// The largest uint64_t value, 18446744073709551615.
		constexpr std::uint64_t kMax = ~std::uint64_t(0);

		// Flattens the mounts into one string so that a mismatch shows every field of both lists
		// in the failure message.
		std::string describe(const std::vector<CgroupMount>& mounts)
		{
			std::string text;
			for (const CgroupMount& m : mounts)
				text += m.mountPoint + " [" + m.root + "]" + (m.unified ? " v2" : " v1") + "; ";
			return text;
		}
	}

	TEST(MemoryLimitsTextTest, KilobyteLinesAreReadAsBytes)
	{
		// Values in kB are multiplied by 1024: 19922944 kB is 20401094656 bytes. 18014398509481983
		// kB gives kMax - 1023, the largest multiple of 1024 that fits, while one kB more would
		// pass 2^64 and gives nullopt.
		const struct
		{
			const char* text;
			const char* key;
			std::optional<std::uint64_t> bytes;
		} cases[] = {
		    {"MemTotal:       24576000 kB\nMemFree:         1000 kB\nMemAvailable:   19922944 kB\nBuffers: 5 kB\n",
		     "MemAvailable:", std::uint64_t(19922944) * 1024},
		    {"MemAvailable: 1 kB\n", "MemAvailable:", 1024},
		    {"MemTotal: 10 kB\nMemFree: 5 kB\n", "MemAvailable:", std::nullopt},
		    {"MemAvailable: lots\n", "MemAvailable:", std::nullopt},
		    {"MemAvailable: -5 kB\n", "MemAvailable:", std::nullopt},
		    {"", "MemAvailable:", std::nullopt},
		    // A name that only begins like it is another line.
		    {"MemAvailableSoon: 7 kB\nMemAvailable: 3 kB\n", "MemAvailable:", 3072},
		    // /proc/self/status: tabs, and names with spaces in other lines.
		    {"Name:\tvelquari\nUmask:\t0022\nState:\tR (running)\nVmPeak:\t  912340 kB\nVmSize:\t  811008 kB\n",
		     "VmSize:", std::uint64_t(811008) * 1024},
		    {"VmPeak:\t  912340 kB\n", "VmSize:", std::nullopt},
		    // Past what bytes can count.
		    {"VmSize:\t18014398509481984 kB\n", "VmSize:", std::nullopt},
		    {"VmSize:\t18014398509481983 kB\n", "VmSize:", kMax - 1023},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.text);
			EXPECT_EQ(kilobyteLine(c.text, c.key), c.bytes);
		}
	}

	TEST(MemoryLimitsTextTest, CgroupFilesHoldOneNumberOrMax)
	{
		// The text must be one unsigned decimal number: "max", signs, spaces, units, empty text
		// and values past kMax give nullopt, while 0 and kMax itself are read.
		const struct
		{
			const char* text;
			std::optional<std::uint64_t> bytes;
		} cases[] = {
		    {"1073741824\n", 1073741824},
		    {"0\n", 0},
		    // What cgroup v1 writes for no limit: a number like any other, and larger than any usage.
		    {"9223372036854771712\n", 9223372036854771712u},
		    {"max\n", std::nullopt},
		    {"", std::nullopt},
		    {"\n", std::nullopt},
		    {"-1\n", std::nullopt},
		    {"12 34\n", std::nullopt},
		    {"18446744073709551615", kMax},
		    {"18446744073709551616", std::nullopt},
		    {"1k\n", std::nullopt},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.text);
			EXPECT_EQ(cgroupBytes(c.text), c.bytes);
		}
	}

	TEST(MemoryLimitsTextTest, TheMemoryHierarchiesAreFoundInMountinfo)
	{
		const struct
		{
			// Each expected mount gives its mount point, its root within the hierarchy and whether
			// it is the unified v2 one.
			const char* name;
			std::string mountinfo;
			std::vector<CgroupMount> mounts;
		} cases[] = {
		    {"v1 and an empty unified hierarchy beside it",
		     "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
		     "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
		     "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
		     "41 32 0:38 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,name=systemd\n"
		     "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
		     {{"/sys/fs/cgroup/memory", "/", false}, {"/sys/fs/cgroup/unified", "/", true}}},
		    {"v2 only, with optional fields before the separator",
		     "25 30 0:23 / /sys rw,nosuid shared:7 - sysfs sysfs rw\n"
		     "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
		     "rw,nsdelegate,memory_recursiveprot\n",
		     {{"/sys/fs/cgroup", "/", true}}},
		    {"a container's view of its own cgroup, memory among other controllers",
		     "700 690 0:33 /docker/ab12 /sys/fs/cgroup/cpu,memory ro,nosuid - cgroup cgroup rw,cpu,memory\n",
		     {{"/sys/fs/cgroup/cpu,memory", "/docker/ab12", false}}},
		    {"escaped paths", "50 1 0:40 /a\\040b /mnt/my\\040cgroups\\134x rw - cgroup2 none rw\n",
		     {{"/mnt/my cgroups\\x", "/a b", true}}},
		    // "memory_recursiveprot" or a name option is not the memory controller.
		    {"no memory controller",
		     "41 32 0:38 / /sys/fs/cgroup/systemd rw - cgroup cgroup rw,name=memory2,xattr\n"
		     "43 32 0:38 / /x rw - tmpfs cgroup rw,memory\n",
		     {}},
		    {"cut lines", "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup\n36 32 0:33 /\n\n", {}},
		};
		// A cgroup2 mount is always taken, while a cgroup mount needs "memory" as a whole super
		// option. A tmpfs whose options mention memory is not a cgroup, and a cut line gives
		// nothing. Octal escapes such as \040 are turned back into the characters they stand for.
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.name);
			const std::vector<CgroupMount> mounts = memoryMounts(c.mountinfo);
			EXPECT_EQ(describe(mounts), describe(c.mounts));
		}
	}

	TEST(MemoryLimitsTextTest, TheProcessesCgroupIsFoundForEachVersion)
	{
		// Each line is id:controllers:path. A v1 lookup wants a line whose controller list holds
		// "memory" as a whole name; a v2 lookup wants the line with id 0 and an empty list.
		const std::string hybrid = "9:name=systemd:/\n8:pids:/\n4:memory:/process_api/e0ad952a\n3:cpuset:/\n0::/user/1\n";
		EXPECT_EQ(cgroupPath(hybrid, false), "/process_api/e0ad952a");
		EXPECT_EQ(cgroupPath(hybrid, true), "/user/1");
		EXPECT_EQ(cgroupPath("0::/system.slice/job 7.scope\n", true), "/system.slice/job 7.scope");
		EXPECT_EQ(cgroupPath("0::/system.slice/job 7.scope\n", false), std::nullopt);
		// Controllers mounted together, and a path holding a colon.
		EXPECT_EQ(cgroupPath("5:cpu,memory:/batch/job:42\n", false), "/batch/job:42");
		// The path is everything after the second colon, so a colon inside it is kept; a v1 line
		// never answers a v2 lookup.
		EXPECT_EQ(cgroupPath("5:cpu,memory:/batch/job:42\n", true), std::nullopt);
		// A name that only contains the controller's.
		EXPECT_EQ(cgroupPath("9:name=memory:/x\n2:memoryless:/y\n", false), std::nullopt);
		EXPECT_EQ(cgroupPath("", true), std::nullopt);
		EXPECT_EQ(cgroupPath("garbage\n", true), std::nullopt);
	}

	TEST(MemoryLimitsTextTest, FoldersRunFromTheProcessesCgroupUpToTheMountedOne)
	{
		using Folders = std::vector<std::string>;
		// A mount's root is the part of the hierarchy it shows, so in the container case the
		// cgroup /docker/ab12 maps to the mount point itself.
		const CgroupMount v1{"/sys/fs/cgroup/memory", "/", false};
		const CgroupMount container{"/sys/fs/cgroup/memory", "/docker/ab12", false};
		const CgroupMount rootMount{"/", "/", true};
		const struct
		{
			const CgroupMount& mount;
			const char* path;
			Folders folders;
		} cases[] = {
		    {v1, "/process_api/e0ad",
		     {"/sys/fs/cgroup/memory/process_api/e0ad", "/sys/fs/cgroup/memory/process_api", "/sys/fs/cgroup/memory"}},
		    {v1, "/", {"/sys/fs/cgroup/memory"}},
		    {v1, "/a//b/", {"/sys/fs/cgroup/memory/a/b", "/sys/fs/cgroup/memory/a", "/sys/fs/cgroup/memory"}},
		    {container, "/docker/ab12", {"/sys/fs/cgroup/memory"}},
		    {container, "/docker/ab12/worker", {"/sys/fs/cgroup/memory/worker", "/sys/fs/cgroup/memory"}},
		    // Outside what is mounted: another container's cgroup, a namespace's view from below.
		    {container, "/docker/ab123", {}},
		    {container, "/docker", {}},
		    {v1, "/../../outside", {}},
		    {v1, "relative", {}},
		    {v1, "", {}},
		    {rootMount, "/job", {"/job", "/"}},
		};
		// Folders run from the deepest to the mount point: /process_api/e0ad under v1 gives the
		// cgroup's folder, its parent and the mount point. /docker/ab123 is refused because it
		// only shares characters with /docker/ab12, not a whole path component. Relative, empty or
		// escaping paths give no folders.
		for (const auto& c : cases)
		{
			SCOPED_TRACE(std::string(c.mount.root) + " " + c.path);
			EXPECT_EQ(cgroupFolders(c.mount, c.path), c.folders);
		}
	}
}
