// Outputs changed under a running command: a link or file planted where an output goes after the
// tool resolved it, and links another user planted in a shared sticky folder. The tool is held
// between its check and its commit by a configuration FIFO that the test writes only once it has
// made its change, so that each race is run, not hoped for.
#include "ToolFixture.h"

#include "support/ScratchFileSystem.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velquari::Tool::Testing
{
	namespace
	{
		namespace fs = std::filesystem;

		/// A user other than root, to own what another user would plant.
		constexpr uid_t kOtherUser = 65534;

		/// Whether `pid` has `path` open for reading (a descriptor that only holds its place, O_PATH,
		/// does not count).
		bool readsFrom(pid_t pid, const fs::path& path)
		{
			// Builds the process's /proc folder once, then checks each open descriptor of `pid` in
			// turn and returns true at the first one that points at `path` and was not opened with
			// O_PATH.
			const std::string process = "/proc/" + std::to_string(pid);
			std::error_code code;
			// The iteration uses an error code instead of throwing: if the process has ended and
			// its fd folder is gone, or a step fails, the loop stops and the function returns
			// false.
			for (fs::directory_iterator it(process + "/fd", code), end; !code && it != end; it.increment(code))
			{
				std::error_code ignored;
				// On failure, read_symlink with an error code returns an empty path, which never
				// equals `path`, so a descriptor that closed while being listed is skipped.
				if (fs::read_symlink(it->path(), ignored) != path)
					continue;
				std::ifstream info(process + "/fdinfo/" + it->path().filename().string());
				std::string key;
				unsigned long flags = 0;
				// Skips whitespace-separated tokens of the fdinfo file up to the "flags:" key; the
				// flags value follows it.
				while (info >> key && key != "flags:")
				{
				}
				// The kernel prints the open flags in octal, so they must be read with std::oct
				// for the O_PATH bit test to hold.
				info >> std::oct >> flags;
				if (!(flags & O_PATH))
					return true;
			}
			return false;
		}

		// Retries waitpid only while a signal interrupts it, then hands the raw status to the
		// fixture's exitCodeOf.
		int waitFor(pid_t pid)
		{
			int status = 0;
			while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
			{
			}
			return exitCodeOf(status);
		}
	}

	// Each race starts the tool with its configuration read from a FIFO. The test polls until the
	// tool has that FIFO open for reading, makes one change at an output path, and only then
	// writes the configuration. The tool must then refuse with exit code 3 and leave the planted
	// entry, the input and the secret untouched.
	TEST_F(ToolTest, RunReplacesNothingPlantedWhereItsOutputsGoWhileItRuns)
	{
		// Every race's stderr must hold this text as well as the race's own message start.
		const std::string changed = "the path changed while the file was written; it is left as it is";
		const fs::path folder = scratch.file("race");
		const fs::path input = folder / "in.qxf";
		const fs::path output = folder / "out.qxf";
		const fs::path png = folder / "out.png";
		const fs::path config = folder / "config.xml";
		const fs::path secret = folder / "private" / "secret";
		// The configuration written into the FIFO once the race is planted; it sets only a small
		// output size.
		Properties size;
		size.setParam("outputSize", Eigen::Vector2i(16, 12));
		const std::string configText = size.toXml();
		/// What another process does once the tool resolved its outputs, before it commits them.
		struct Race
		{
			std::string name;
			// Whether a file holding "old" is put at the output before the tool starts, so that
			// there is a file for the swap race to replace.
			bool outputExists;
			// Runs in the test's process while the tool is held at its read of the configuration.
			std::function<void()> plant;
			/// The message's start: which output is refused.
			std::string message;
		};
		const std::vector<Race> races = {
		    {"--output: a link to the input where no file was", false, [&] { fs::create_symlink("in.qxf", output); },
		     "velquari: cannot write the image set \"" + output.string() + "\": "},
		    {"--output: a hard link to the input where no file was", false,
		     [&] { fs::create_hard_link(input, output); },
		     "velquari: cannot write the image set \"" + output.string() + "\": "},
		    {"--output: the file there swapped for a link to the input", true,
		     [&] {
			     // create_symlink fails on an existing name, so the link is made under a side name
			     // and renamed over the output, which replaces the old file in one step.
			     fs::create_symlink("in.qxf", folder / "link");
			     fs::rename(folder / "link", output);
		     },
		     "velquari: cannot write the image set \"" + output.string() + "\": "},
		    {"--output: a link to a file in a folder of its owner's alone", false,
		     [&] { fs::create_symlink(secret, output); },
		     "velquari: cannot write the image set \"" + output.string() + "\": "},
		    {"--png: a link to the input where no file was", false, [&] { fs::create_symlink("in.qxf", png); },
		     "velquari: cannot write the PNG image \"" + png.string() + "\": "},
		};
		// Each race runs in a freshly built folder, since the previous race left its planted entry
		// and the FIFO behind.
		for (const Race& race : races)
		{
			SCOPED_TRACE(race.name);
			// Without this removal, the mkfifo below would fail on the previous race's FIFO and
			// the planted links would already exist.
			fs::remove_all(folder);
			fs::create_directories(folder / "private");
			// The private folder is closed to all but its owner; the secret inside it is the
			// target of the fourth race's link.
			fs::permissions(folder / "private", fs::perms(0700));
			std::ofstream(secret) << "secret";
			std::string error;
			// The input is written anew and its bytes are kept, to show afterwards that no write
			// went through a link to it.
			ASSERT_TRUE(writeImageSet(*smallChannelData({0, 5}), input.string(), &error)) << error;
			const std::string inputBytes = readFile(input);
			if (race.outputExists)
				std::ofstream(output) << "old";
			// mkfifo returns 0 only on success; the FIFO stands where the tool is told to read its
			// configuration.
			ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
			// Read and write: it opens at once and stands for the writer the tool waits on.
			const int writer = ::open(config.c_str(), O_RDWR | O_CLOEXEC);
			ASSERT_GE(writer, 0);

			// Starts the tool without waiting for it; its stderr lands in the scratch file
			// "stderr.txt", which the asserts read.
			const pid_t pid = startProgram(toolPath,
			                               {"run", "Beamforming", "--config", config.string(), "--input", input.string(),
			                                "--output", output.string(), "--png", png.string()},
			                               scratch);
			ASSERT_GT(pid, 0);
			// Held once it reads the configuration: its outputs were checked before.
			const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
			// Polls every 5 ms for up to two minutes; the assert that follows checks once more, so
			// a timeout fails with the tool's stderr shown.
			while (!readsFrom(pid, config) && std::chrono::steady_clock::now() < deadline)
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			ASSERT_TRUE(readsFrom(pid, config)) << readFile(scratch.file("stderr.txt"));
			// The planted change happens while the tool is blocked reading the configuration, so
			// it falls between the tool's check of its outputs and its commit.
			race.plant();
			// Only a full write releases the tool with the whole configuration, so the byte count
			// is checked; closing the writer lets the tool's read reach end of file.
			ASSERT_EQ(::write(writer, configText.data(), configText.size()), ssize_t(configText.size()));
			::close(writer);
			const int exitCode = waitFor(pid);

			const std::string err = readFile(scratch.file("stderr.txt"));
			EXPECT_EQ(exitCode, 3) << err;
			EXPECT_NE(err.find(race.message), std::string::npos) << err;
			EXPECT_NE(err.find(changed), std::string::npos) << err;
			EXPECT_EQ(readFile(input), inputBytes);
			EXPECT_EQ(readFile(secret), "secret");
			// What was planted stays as it was planted.
			const fs::path planted = race.message.find("PNG") != std::string::npos ? png : output;
			// A hard link is no symbolic link, so it is checked by still sharing the input's file
			// instead.
			if (race.name.find("hard link") != std::string::npos)
			{
				EXPECT_TRUE(fs::equivalent(planted, input));
			}
			else
			{
				EXPECT_TRUE(fs::is_symlink(planted));
			}
			// No entry whose name contains ".partial" may remain in the folder after a refused
			// run.
			for (const auto& entry : fs::directory_iterator(folder))
				EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
		}
	}

	// A symbolic link owned by another user, in a world-writable sticky folder, points at a file
	// in a folder that only its owner can open. Each of the three commands that is given this link
	// as an output must refuse it with exit code 3. Once the link belongs to root, which is the
	// user running the test, it is followed.
	TEST_F(ToolTest, ALinkAnotherUserPlantedInASharedStickyFolderIsNotFollowed)
	{
		if (::geteuid() != 0)
			GTEST_SKIP() << "links of another user can be made by root only";
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		const fs::path shared = scratch.file("shared");
		fs::create_directories(shared);
		// Mode 01777: anyone may create entries, and the sticky bit is set.
		fs::permissions(shared, fs::perms(01777));
		fs::create_directories(scratch.file("private"));
		fs::permissions(scratch.file("private"), fs::perms(0700));
		const std::string secret = writeText("secret", "private/secret");
		// The link points at the secret; lchown then changes the owner of the link itself, not of
		// its target.
		fs::create_symlink(secret, shared / "out.png");
		ASSERT_EQ(::lchown((shared / "out.png").c_str(), kOtherUser, kOtherUser), 0);
		const std::string reason = "it is a symbolic link in a sticky folder that others may write to, and it belongs "
		                           "to neither this user nor the folder's owner: it is not followed";
		struct Case
		{
			std::string name;
			std::vector<std::string> arguments;
			std::string message;
		};
		const std::string output = scratch.file("out.qxf");
		const std::string link = (shared / "out.png").string();
		const std::vector<Case> cases = {
		    {"run --png", {"run", "Beamforming", "--input", input, "--output", output, "--png", link},
		     "velquari: cannot write the PNG image \"" + link + "\": " + reason + "\n"},
		    {"run --output", {"run", "Beamforming", "--input", input, "--output", link},
		     "velquari: cannot write the image set \"" + link + "\": " + reason + "\n"},
		    {"stream --record", {"stream", "--frames", "1", "--record", link},
		     "velquari: cannot write the image set \"" + link + "\": " + reason + "\n"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const RunResult r = velquari(c.arguments);
			EXPECT_EQ(r.exitCode, 3) << r.err;
			// The whole of stderr must equal the one message, so nothing else was logged.
			EXPECT_EQ(r.err, c.message);
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(readFile(secret), "secret");
			// In the first case the refusal of the PNG comes before any image set is written; the
			// other cases never name this output.
			EXPECT_FALSE(fs::exists(output));
			// The shared folder still holds the link alone, so it was neither replaced nor joined
			// by any temporary file.
			EXPECT_EQ(Velquari::Testing::sortedNames(shared), std::vector<std::string>{"out.png"});
		}

		// Its owner's own link, or the folder owner's, is followed as the kernel would.
		ASSERT_EQ(::lchown((shared / "out.png").c_str(), 0, 0), 0);
		const RunResult r = velquari({"run", "Beamforming", "--input", input, "--output", output, "--png", link});
		EXPECT_EQ(r.exitCode, 0) << r.err;
		// Bytes 1 to 3 of a PNG file are "PNG" by the PNG signature, so the image was written
		// through the link into the secret.
		EXPECT_EQ(readFile(secret).substr(1, 3), "PNG");
		EXPECT_TRUE(fs::is_symlink(shared / "out.png"));
	}

	TEST_F(ToolTest, AFifoOrFileAnotherUserPlantedInASharedStickyFolderIsNeitherWrittenNorReplaced)
	{
		if (::geteuid() != 0)
			GTEST_SKIP() << "files of another user can be made by root only";
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		const fs::path shared = scratch.file("shared");
		fs::create_directories(shared);
		fs::permissions(shared, fs::perms(01777));
		const fs::path fifo = shared / "out.png";
		const fs::path file = shared / "out.qxf";
		// mkfifo's mode is cut by the umask; the chmod below sets 0666 for both planted entries
		// regardless.
		ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
		std::ofstream(file) << "theirs";
		for (const fs::path& planted : {fifo, file})
		{
			ASSERT_EQ(::chown(planted.c_str(), kOtherUser, kOtherUser), 0);
			ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
		}
		// Its planter holds the FIFO open and takes whatever comes (so that no run waits on it).
		const int holder = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		// A reader is held open, so a writer opening the FIFO would not block; O_NONBLOCK lets
		// this open return without a writer.
		ASSERT_GE(holder, 0);
		std::atomic<bool> stop{false};
		std::atomic<std::size_t> taken{0};
		// Counts every byte that reaches the FIFO; when a read returns nothing (no data, or no
		// writer), the thread sleeps 5 ms and tries again until `stop` is set.
		std::thread planter([&] {
			char buffer[65536];
			while (!stop)
			{
				const ssize_t count = ::read(holder, buffer, sizeof buffer);
				if (count > 0)
					taken += std::size_t(count);
				else
					std::this_thread::sleep_for(std::chrono::milliseconds(5));
			}
		});
		const std::string fifoReason = "it is a FIFO in a sticky folder that others may write to, and it belongs to "
		                               "neither this user nor the folder's owner: it is not written";
		const std::string fileReason = "it is a file in a sticky folder that others may write to, and it belongs to "
		                               "neither this user nor the folder's owner: it is not replaced";
		const std::string output = scratch.file("out.qxf");
		struct Case
		{
			std::string name;
			std::vector<std::string> arguments;
			std::string message;
		};
		const std::vector<Case> cases = {
		    {"run --png", {"run", "Beamforming", "--input", input, "--output", output, "--png", fifo.string()},
		     "velquari: cannot write the PNG image \"" + fifo.string() + "\": " + fifoReason + "\n"},
		    {"run --output into the FIFO", {"run", "Beamforming", "--input", input, "--output", fifo.string()},
		     "velquari: cannot write the image set \"" + fifo.string() + "\": " + fifoReason + "\n"},
		    {"run --output over the file", {"run", "Beamforming", "--input", input, "--output", file.string()},
		     "velquari: cannot write the image set \"" + file.string() + "\": " + fileReason + "\n"},
		    {"stream --record", {"stream", "--frames", "1", "--record", file.string()},
		     "velquari: cannot write the image set \"" + file.string() + "\": " + fileReason + "\n"},
		    {"stream --png", {"stream", "--frames", "1", "--png", fifo.string()},
		     "velquari: cannot write the PNG image \"" + fifo.string() + "\": " + fifoReason + "\n"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const RunResult r = velquari(c.arguments);
			EXPECT_EQ(r.exitCode, 3) << r.err;
			EXPECT_EQ(r.err, c.message);
			EXPECT_EQ(r.out, "");
			// A nonzero count means some run wrote into the FIFO.
			EXPECT_EQ(taken.load(), 0u) << "the FIFO was written";
			EXPECT_EQ(readFile(file.string()), "theirs");
			// A replaced file would be a new inode owned by the user running the test; the same
			// content, the other user as owner and mode 0666 show the planted file is the one
			// still there.
			struct stat info{};
			EXPECT_EQ(::stat(file.c_str(), &info), 0);
			EXPECT_EQ(info.st_uid, kOtherUser);
			EXPECT_EQ(info.st_mode & 07777, 0666u);
			EXPECT_FALSE(fs::exists(output));
			// Both planted names remain and nothing else was added.
			EXPECT_EQ(Velquari::Testing::sortedNames(shared), (std::vector<std::string>{"out.png", "out.qxf"}));
		}
		// The thread is stopped and joined before its descriptor is closed, so it never reads from
		// a closed descriptor.
		stop = true;
		planter.join();
		::close(holder);
	}
}
