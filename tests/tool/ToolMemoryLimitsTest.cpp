// The memory the system limits, seen from the tool: a file's image larger than the memory budget,
// a memory cgroup and an address-space limit each refuse the work with the figures before it is
// allocated, rather than taking the machine or being killed part way.
#include "ToolFixture.h"

#include "support/ScopedEnvironmentVariable.h"

#include <velquari/Core/detail/MemoryLimitsText.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace Velquari::Tool::Testing
{
	namespace
	{
		namespace fs = std::filesystem;
		using Velquari::Testing::ScopedEnvironmentVariable;
		constexpr long kMiB = 1024;
		/// How far a run that allocates nothing large may peak above the tool's own start-up (the
		/// plug-in, Mesa, Python): far below the images and outputs these tests ask for.
		constexpr long kSmallGrowthKilobytes = 256 * kMiB;

		/// An image file of one `width` x `height` image of `pixelType` whose samples are a hole:
		/// a few KB on disk, however many bytes it declares.
		std::string sparseImageFile(const std::string& path, int pixelType, int width, int height, int sampleBytes)
		{
			Properties root("QXF");
			root.setParam("version", 1);
			root.setParam("kind", 3);
			root.setParam("modality", 0);
			Properties* image = root.addSubProperties("image");
			image->setParam("pixelType", pixelType);
			image->setParam("width", width);
			image->setParam("height", height);
			image->setParam("offset", "0");
			const std::uint64_t length = std::uint64_t(width) * std::uint64_t(height) * std::uint64_t(sampleBytes);
			image->setParam("length", std::to_string(length));
			const std::string xml = root.toXml();
			const std::uint32_t xmlLength = std::uint32_t(xml.size());
			{
				std::ofstream out(path, std::ios::binary);
				out << "QXF1";
				out.write(reinterpret_cast<const char*>(&xmlLength), 4);
				out << xml;
			}
			fs::resize_file(path, (8 + xml.size() + 63) / 64 * 64 + length);
			return path;
		}

		/// An unfinished recording (the recorder's own layout: prefix and room, then a record of the
		/// set and one of its image followed by the samples, each at a multiple of 64 from the room)
		/// of one such image, its samples a hole but for the last byte.
		void sparseRecording(const std::string& path, int pixelType, int width, int height, int sampleBytes)
		{
			const auto up = [](std::uint64_t x) { return (x + 63) / 64 * 64; };
			const std::string set = "<?xml version=\"1.0\"?>\n<properties name=\"QXF\"><param name=\"version\">1</param>"
			                        "<param name=\"kind\">2</param><param name=\"modality\">4</param>"
			                        "<property name=\"components\" /></properties>\n";
			const std::string image = fmt::format(
			    "<?xml version=\"1.0\"?>\n<properties name=\"QXF\"><property name=\"image\"><param "
			    "name=\"pixelType\">{}</param><param name=\"width\">{}</param><param name=\"height\">{}</param><param "
			    "name=\"offset\">0</param><property name=\"components\" /></property></properties>\n",
			    pixelType, width, height);
			const std::uint64_t room = 4096;
			const std::uint64_t length = std::uint64_t(width) * std::uint64_t(height) * std::uint64_t(sampleBytes);
			const auto record = [](const char* magic, const std::string& xml) {
				const std::uint32_t size = std::uint32_t(xml.size());
				return std::string(magic, 4) + std::string(reinterpret_cast<const char*>(&size), 4) + xml;
			};
			const std::uint64_t imageAt = up(8 + set.size());
			const std::uint64_t samplesAt = up(imageAt + 8 + image.size());
			std::fstream out(path, std::ios::binary | std::ios::out | std::ios::trunc);
			const std::uint32_t room32 = std::uint32_t(room);
			out << "QXF~";
			out.write(reinterpret_cast<const char*>(&room32), 4);
			out.seekp(std::streamoff(room));
			out << record("QXFs", set);
			out.seekp(std::streamoff(room + imageAt));
			out << record("QXFr", image);
			out.seekp(std::streamoff(room + samplesAt + length - 1));
			out.put('\1');
		}

		/// A memory cgroup of its own below the process's, with `limit` bytes, removed afterwards.
		class MemoryCgroup
		{
		public:
			/// None, with the reason in `why`, where the machine gives no memory cgroup to make.
			static std::optional<MemoryCgroup> make(std::uint64_t limit, std::string& why)
			{
				namespace M = detail::MemoryLimits;
				const std::string mountinfo = readFile("/proc/self/mountinfo");
				const std::string cgroups = readFile("/proc/self/cgroup");
				for (const M::CgroupMount& mount : M::memoryMounts(mountinfo))
				{
					const std::optional<std::string> path = M::cgroupPath(cgroups, mount.unified);
					const std::vector<std::string> folders = path ? M::cgroupFolders(mount, *path) : std::vector<std::string>{};
					if (folders.empty())
						continue;
					// cgroup v2 gives a cgroup's children the memory controller only where it holds no
					// process itself: the root's, in practice.
					if (mount.unified && readFile(folders.front() + "/cgroup.subtree_control").find("memory") == std::string::npos)
						continue;
					MemoryCgroup cgroup(folders.front() + "/quorvane-test-" + std::to_string(::getpid()));
					::rmdir(cgroup.m_folder.c_str());
					if (::mkdir(cgroup.m_folder.c_str(), 0755) != 0)
					{
						why = fmt::format("cannot make {}: {}", cgroup.m_folder, std::strerror(errno));
						cgroup.m_folder.clear();
						return std::nullopt;
					}
					const std::string limitFile = cgroup.m_folder + (mount.unified ? "/memory.max" : "/memory.limit_in_bytes");
					std::ofstream out(limitFile);
					out << limit << std::flush;
					if (!out)
					{
						why = "cannot set " + limitFile;
						return std::nullopt;
					}
					return cgroup;
				}
				why = "no memory cgroup hierarchy is mounted where this process could make a cgroup of its own";
				return std::nullopt;
			}

			MemoryCgroup(MemoryCgroup&& other) noexcept : m_folder(std::move(other.m_folder)) { other.m_folder.clear(); }
			MemoryCgroup(const MemoryCgroup&) = delete;
			MemoryCgroup& operator=(const MemoryCgroup&) = delete;
			MemoryCgroup& operator=(MemoryCgroup&&) = delete;
			~MemoryCgroup()
			{
				if (!m_folder.empty())
					::rmdir(m_folder.c_str());
			}

			/// The shell command that moves the shell into the cgroup.
			std::string enter() const { return "echo $$ > " + m_folder + "/cgroup.procs"; }

		private:
			explicit MemoryCgroup(std::string folder) : m_folder(std::move(folder)) {}
			std::string m_folder;
		};

		/// The MiB a refusal of `source` says are available, or -1 when `err` holds no such refusal.
		long availableMiB(const std::string& err, const std::string& source)
		{
			const std::string tail = " MiB are available (" + source + ")";
			const std::size_t end = err.find(tail);
			const std::size_t begin = end == std::string::npos ? end : err.rfind("MiB of working memory, but ", end);
			if (begin == std::string::npos)
				return -1;
			const std::size_t digits = begin + std::strlen("MiB of working memory, but ");
			const std::string number = err.substr(digits, end - digits);
			return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos ? std::stol(number) : -1;
		}
	}

	class ToolMemoryLimitsTest : public ToolTest
	{
	protected:
		/// The peak of the tool with its plug-in loaded and nothing large to do (in KiB).
		long startUpKilobytes() const
		{
			const RunResult r = velquari({"algorithms", "Quorvane.LogCompression"});
			EXPECT_EQ(r.exitCode, 0) << r.err;
			return r.peakKilobytes;
		}

		/// Runs the tool from a shell that runs `prelude` first in the same process.
		RunResult velquariAfter(const std::string& prelude, const std::vector<std::string>& arguments) const
		{
			std::vector<std::string> all{"-c", prelude + " && exec \"$0\" \"$@\"", toolPath};
			all.insert(all.end(), arguments.begin(), arguments.end());
			return run("/bin/sh", all, scratch);
		}

		/// Beamforming of the example channel data (11 plane waves) into `width` x `height` pixels.
		std::vector<std::string> beamforming(int width, int height) const
		{
			const std::string channels = scratch.file("channels.qxf");
			const RunResult made = run(EXAMPLE_DATA, {"--output", channels}, scratch);
			EXPECT_EQ(made.exitCode, 0) << made.err;
			Properties config("Beamforming");
			config.setParam("outputSize", Eigen::Vector2i(width, height));
			return {"run",     "Beamforming", "--config", writeXml(config, "beamforming.xml"),
			        "--input", channels,      "--output", scratch.file("out.qxf")};
		}
	};

	TEST_F(ToolMemoryLimitsTest, AFilesImageLargerThanTheBudgetIsRefusedBeforeItIsAllocated)
	{
		const ScopedEnvironmentVariable limit("QUORVANE_MEMORY_LIMIT_MIB", "1024");
		const struct
		{
			const char* name;
			int pixelType;
			int sampleBytes;
			const char* mib;
		} cases[] = {{"float64", 5130, 8, "16384"}, {"int16", 5122, 2, "4096"}};
		const long bound = startUpKilobytes() + kSmallGrowthKilobytes;
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.name);
			const std::string file = sparseImageFile(scratch.file("huge.qxf"), c.pixelType, 65536, 32767, c.sampleBytes);
			const std::string refusal = fmt::format(
			    "{}: Reading image 0 (65536 x 32767 x 1 pixels, 1 channel, {} bytes a sample) needs about {} MiB of "
			    "working memory, but 1024 MiB are available (QUORVANE_MEMORY_LIMIT_MIB=1024): read it where more "
			    "memory is free, or raise that limit",
			    file, c.sampleBytes, c.mib);

			// The header alone: nothing to refuse.
			const RunResult info = velquari({"info", file});
			EXPECT_EQ(info.exitCode, 0) << info.err;
			EXPECT_NE(info.out.find("65536 x 32767 x 1"), std::string::npos) << info.out;
			EXPECT_LT(info.peakKilobytes, bound);

			const RunResult algorithms = velquari({"algorithms", "Quorvane.LogCompression", "--input", file});
			const RunResult runs = velquari(
			    {"run", "Quorvane.LogCompression", "--input", file, "--output", scratch.file("compressed.qxf")});
			const RunResult envelope = run(ENVELOPE_CONFIG, {file, scratch.file("envelope.xml")}, scratch);
			for (const RunResult* r : {&algorithms, &runs, &envelope})
			{
				EXPECT_NE(r->exitCode, 0);
				EXPECT_LT(r->exitCode, 128) << "killed";
				EXPECT_NE(r->err.find(refusal), std::string::npos) << r->err;
				EXPECT_LT(r->peakKilobytes, bound);
			}
			EXPECT_FALSE(fs::exists(scratch.file("compressed.qxf")));
		}
	}

	TEST_F(ToolMemoryLimitsTest, RecoveringARecordingOfAHugeImageTakesLittleMemory)
	{
		const ScopedEnvironmentVariable limit("QUORVANE_MEMORY_LIMIT_MIB", "1024");
		const std::string partial = scratch.file("huge.qxf.partial");
		sparseRecording(partial, 5130, 65536, 32767, 8);
		const RunResult recover = velquari({"recover", partial, "--output", scratch.file("recovered.qxf")});
		EXPECT_LT(recover.exitCode, 128) << "killed";
		EXPECT_LT(recover.peakKilobytes, startUpKilobytes() + kSmallGrowthKilobytes) << recover.err;
	}

	TEST_F(ToolMemoryLimitsTest, AMemoryCgroupsLimitIsTheBudgetsWhereItIsTheLeast)
	{
		std::string why;
		const std::optional<MemoryCgroup> cgroup = MemoryCgroup::make(std::uint64_t(1) << 30, why);
		if (!cgroup)
			GTEST_SKIP() << why;
		const ScopedEnvironmentVariable limit("QUORVANE_MEMORY_LIMIT_MIB", nullptr);
		const long bound = startUpKilobytes() + kSmallGrowthKilobytes;
		const RunResult r = velquariAfter(cgroup->enter(), beamforming(4096, 4096));
		EXPECT_NE(r.exitCode, 0);
		EXPECT_LT(r.exitCode, 128) << "killed";
		const long available = availableMiB(r.err, "the memory cgroup's limit");
		EXPECT_GE(available, 0) << r.err;
		EXPECT_LT(available, 1024) << r.err;
		EXPECT_NE(r.err.find("the memory cgroup's limit): choose a smaller \"outputSize\" (now 4096 x 4096)"),
		          std::string::npos)
		    << r.err;
		// Killed by the kernel at the cgroup's limit, without a word, when its figure was not asked.
		EXPECT_LT(r.peakKilobytes, bound);
		EXPECT_FALSE(fs::exists(scratch.file("out.qxf")));
	}

	TEST_F(ToolMemoryLimitsTest, TheAddressSpaceLimitIsTheBudgetsWhereItIsTheLeast)
	{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
		GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#endif
		const ScopedEnvironmentVariable limit("QUORVANE_MEMORY_LIMIT_MIB", nullptr);
		const RunResult r = velquariAfter("ulimit -v 3000000", beamforming(4096, 8192));
		EXPECT_NE(r.exitCode, 0);
		EXPECT_LT(r.exitCode, 128) << "killed";
		const long available = availableMiB(r.err, "the address-space limit (ulimit -v)");
		EXPECT_GE(available, 0) << r.err;
		EXPECT_LT(available, 3000000 / 1024) << r.err;
		EXPECT_NE(r.err.find("(the address-space limit (ulimit -v)): choose a smaller \"outputSize\" (now 4096 x 8192)"),
		          std::string::npos)
		    << r.err;
		EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
	}
}
