#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace Velquari::Testing
{
	/// The names in `folder`, sorted: what a test expects to find there after a write.
	inline std::vector<std::string> sortedNames(const std::filesystem::path& folder)
	{
		std::vector<std::string> result;
		for (const auto& entry : std::filesystem::directory_iterator(folder))
			result.push_back(entry.path().filename().string());
		std::sort(result.begin(), result.end());
		return result;
	}

	/// A folder of the test's own under the temporary folder, removed with everything in it
	/// afterwards. Device nodes a test needs are made here, never used from the system's /dev.
	class ScratchFolder
	{
	public:
		explicit ScratchFolder(const std::string& prefix)
		{
			const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
			m_path = std::filesystem::temp_directory_path() /
			         (prefix + "-" + std::string(info ? info->name() : "none") + "-" + std::to_string(::getpid()));
			std::filesystem::remove_all(m_path);
			std::filesystem::create_directories(m_path);
		}
		~ScratchFolder()
		{
			std::error_code ignored;
			std::filesystem::remove_all(m_path, ignored);
		}
		ScratchFolder(const ScratchFolder&) = delete;
		ScratchFolder& operator=(const ScratchFolder&) = delete;

		const std::filesystem::path& path() const { return m_path; }

		/// A character device node (1, 3 is a null device, 1, 7 a full one) in the folder, or
		/// nothing where nodes cannot be made.
		std::optional<std::filesystem::path> characterDevice(const std::string& name, unsigned major,
		                                                     unsigned minor) const
		{
			return node(name, S_IFCHR, major, minor);
		}
		/// A block device node in the folder (only ever looked at), or nothing.
		std::optional<std::filesystem::path> blockDevice(const std::string& name, unsigned major, unsigned minor) const
		{
			return node(name, S_IFBLK, major, minor);
		}

	private:
		std::optional<std::filesystem::path> node(const std::string& name, mode_t type, unsigned major,
		                                          unsigned minor) const
		{
			const std::filesystem::path path = m_path / name;
			if (::mknod(path.c_str(), type | 0600, makedev(major, minor)) != 0)
				return std::nullopt;
			return path;
		}

		std::filesystem::path m_path;
	};

	/// A small memory file system mounted on a new folder (root only), unmounted afterwards.
	class SmallFileSystem
	{
	public:
		/// Nothing where it cannot be mounted (no privilege for it).
		static std::optional<SmallFileSystem> mount(const std::filesystem::path& folder, std::uint64_t bytes)
		{
			std::filesystem::create_directories(folder);
			const std::string options = "size=" + std::to_string(bytes);
			if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
			{
				std::filesystem::remove(folder);
				return std::nullopt;
			}
			return SmallFileSystem(folder);
		}
		SmallFileSystem(SmallFileSystem&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
		SmallFileSystem& operator=(SmallFileSystem&&) = delete;
		~SmallFileSystem()
		{
			if (!m_path.empty())
				::umount2(m_path.c_str(), MNT_DETACH);
		}
		const std::filesystem::path& path() const { return m_path; }

	private:
		explicit SmallFileSystem(std::filesystem::path path) : m_path(std::move(path)) {}
		std::filesystem::path m_path;
	};

	/// `source` mounted a second time on a new folder `folder` (root only), unmounted afterwards:
	/// one folder under two paths that no link joins.
	class BindMount
	{
	public:
		/// Nothing where it cannot be mounted (no privilege for it).
		static std::optional<BindMount> mount(const std::filesystem::path& source, const std::filesystem::path& folder)
		{
			std::filesystem::create_directories(folder);
			if (::mount(source.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
			{
				std::filesystem::remove(folder);
				return std::nullopt;
			}
			return BindMount(folder);
		}
		BindMount(BindMount&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
		BindMount& operator=(BindMount&&) = delete;
		~BindMount()
		{
			if (!m_path.empty())
				::umount2(m_path.c_str(), MNT_DETACH);
		}

	private:
		explicit BindMount(std::filesystem::path path) : m_path(std::move(path)) {}
		std::filesystem::path m_path;
	};

	/// While it lives, files this process (and the processes it starts) writes cannot grow past
	/// `bytes`: writes beyond fail with EFBIG, as on a full disk (SIGXFSZ is ignored meanwhile).
	class FileSizeLimit
	{
	public:
		explicit FileSizeLimit(std::uint64_t bytes)
		{
			::getrlimit(RLIMIT_FSIZE, &m_previous);
			m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
			rlimit limit = m_previous;
			limit.rlim_cur = rlim_t(bytes);
			::setrlimit(RLIMIT_FSIZE, &limit);
		}
		~FileSizeLimit()
		{
			::setrlimit(RLIMIT_FSIZE, &m_previous);
			std::signal(SIGXFSZ, m_previousHandler);
		}
		FileSizeLimit(const FileSizeLimit&) = delete;
		FileSizeLimit& operator=(const FileSizeLimit&) = delete;

	private:
		rlimit m_previous{};
		void (*m_previousHandler)(int) = SIG_DFL;
	};
}
