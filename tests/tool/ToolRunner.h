#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace Velquari::Tool::Testing
{
	/// What a finished run of the tool left behind.
	struct RunResult
	{
		int exitCode = -1;
		std::string out;
		std::string err;
		/// The largest resident set the process reached, in KiB.
		long peakKilobytes = 0;
		/// The processor time (user and system) the process used, in seconds: the work it did,
		/// which unlike its wall time does not grow with the load of the machine.
		double cpuSeconds = 0;
	};

	inline std::string readFile(const std::filesystem::path& path)
	{
		std::ifstream in(path, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}

	/// A scratch folder of its own for each test (tests may run in parallel), removed afterwards.
	class ScratchDirectory
	{
	public:
		ScratchDirectory()
		{
			const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
			m_path = std::filesystem::temp_directory_path() /
			         ("velquari-tool-test-" + std::string(info ? info->name() : "none") + "-" + std::to_string(getpid()));
			std::filesystem::remove_all(m_path);
			std::filesystem::create_directories(m_path);
		}
		~ScratchDirectory()
		{
			std::error_code ignored;
			std::filesystem::remove_all(m_path, ignored);
		}
		ScratchDirectory(const ScratchDirectory&) = delete;
		ScratchDirectory& operator=(const ScratchDirectory&) = delete;

		std::string file(const std::string& name) const { return (m_path / name).string(); }

	private:
		std::filesystem::path m_path;
	};

	/// Starts `program` with `arguments` and the file `actions` for the child, without waiting for
	/// it; -1 when it cannot be started.
	inline pid_t spawnProgram(const std::string& program, const std::vector<std::string>& arguments,
	                          const posix_spawn_file_actions_t& actions)
	{
		std::vector<std::string> all{program};
		all.insert(all.end(), arguments.begin(), arguments.end());
		std::vector<char*> argv;
		for (std::string& a : all)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		pid_t pid = -1;
		if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
			pid = -1;
		return pid;
	}

	/// Starts `program` with `arguments` without waiting for it, standard output and error going
	/// to "stdout.txt" and "stderr.txt" of `scratch`; -1 when it cannot be started.
	inline pid_t startProgram(const std::string& program, const std::vector<std::string>& arguments,
	                          const ScratchDirectory& scratch)
	{
		// The child shares this process's memory until it runs the program, and the kernel carries
		// that memory's high-water mark over into the child's peak: reset it to what is resident
		// now, so that the child's peak is its own unless this process holds more at the moment.
		std::ofstream("/proc/self/clear_refs") << "5";
		const std::string outPath = scratch.file("stdout.txt");
		const std::string errPath = scratch.file("stderr.txt");
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		const pid_t pid = spawnProgram(program, arguments, actions);
		posix_spawn_file_actions_destroy(&actions);
		return pid;
	}

	/// The exit code of a wait `status`: the process's own, or 128 + the signal that ended it.
	inline int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

	/// Runs `program` with `arguments`, standard output and error going to files of `scratch`.
	inline RunResult run(const std::string& program, const std::vector<std::string>& arguments,
	                     const ScratchDirectory& scratch)
	{
		RunResult result;
		const pid_t pid = startProgram(program, arguments, scratch);
		if (pid < 0)
		{
			ADD_FAILURE() << "cannot start " << program;
			return result;
		}
		int status = 0;
		rusage usage{};
		while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR)
		{
		}
		result.peakKilobytes = usage.ru_maxrss;
		const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
		result.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
		result.exitCode = exitCodeOf(status);
		result.out = readFile(scratch.file("stdout.txt"));
		result.err = readFile(scratch.file("stderr.txt"));
		return result;
	}
}
