#include "Configuration.h"

#include "Messages.h"
#include "ParameterText.h"
#include "ToolError.h"
#include "ToolLog.h"

#include <velquari/Core/Log.h>
#include <velquari/Core/Parameter.h>
#include <velquari/Core/StandardStreams.h>
#include <velquari/Lib/AlgorithmFactory.h>
#include <velquari/Lib/FactoryRegistry.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velquari::Tool
{
	namespace
	{
		/// Reads `fd` to its end, or one byte past the longest XML file read.
		std::string readAll(int fd)
		{
			std::string bytes;
			char buffer[65536];
			while (bytes.size() <= Properties::maxXmlFileBytes)
			{
				const ssize_t count = ::read(fd, buffer, sizeof buffer);
				if (count < 0 && errno == EINTR)
					continue;
				if (count <= 0)
					break;
				bytes.append(buffer, std::size_t(count));
			}
			return bytes;
		}

		/// What a FIFO at `path` holds, read through a descriptor opened without waiting for a
		/// writer (a blocking open would wait for one, maybe forever; and a writer that wrote and
		/// left before it would be missed). When nothing is written yet, says so before it waits.
		/// Nothing when `path` is no FIFO: it is read as a file.
		std::optional<std::string> readFifo(const std::string& path)
		{
			const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
			struct stat info{};
			if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode))
			{
				if (fd >= 0)
					::close(fd);
				return std::nullopt;
			}
			// A writer there now is read to its end; without one, the read ends at once.
			::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
			std::string bytes = readAll(fd);
			if (bytes.empty())
			{
				tell(stderr, Messages::waitingForWriter, path);
				std::fflush(stderr);
				// Until a writer writes, or comes and goes.
				pollfd wait{fd, POLLIN, 0};
				while (::poll(&wait, 1, -1) < 0 && errno == EINTR)
				{
				}
				bytes = readAll(fd);
			}
			::close(fd);
			return bytes;
		}
	}

	namespace
	{
		/// The full ids of the registered algorithms that `name` names, as a full id or as the part
		/// after their factory's name and a point (as "velquari run" takes ids).
		std::vector<std::string> algorithmsNamed(const std::string& name)
		{
			std::vector<std::string> named;
			for (const AlgorithmFactory* factory : FactoryRegistry::instance().algorithmFactories())
				for (const AlgorithmFactory::Descriptor& d : factory->algorithmDescriptors())
					if (d.id == name || (!factory->name().empty() && d.id == factory->name() + "." + name))
						named.push_back(d.id);
			return named;
		}

		/// Throws ToolError(FileError) for a configuration made for another algorithm than `fullId`:
		/// one whose root bears another algorithm's name, or one that has keys or blocks but none
		/// that `fullId` reads (`readsKey`, `readsBlock`). Such a file would otherwise run on the
		/// defaults after a warning per key. An empty configuration is none of these.
		template <class ReadsKey, class ReadsBlock>
		void refuseAnothersConfiguration(const Properties& config, const std::string& path, const std::string& fullId,
		                                 ReadsKey readsKey, ReadsBlock readsBlock)
		{
			if (!config.name().empty())
			{
				const std::vector<std::string> named = algorithmsNamed(config.name());
				if (!named.empty() && std::find(named.begin(), named.end(), fullId) == named.end())
					throw ToolError(FileError, fmt::format(Messages::configOfAnother, path, config.name(),
					                                       fmt::join(named, ", "), fullId, fullId));
			}
			const std::vector<std::string> keys = config.paramKeys();
			const std::vector<const Properties*> blocks = config.subPropertiesList();
			if (keys.empty() && blocks.empty())
				return;
			if (std::none_of(keys.begin(), keys.end(), readsKey) &&
			    std::none_of(blocks.begin(), blocks.end(), [&](const Properties* b) { return readsBlock(b->name()); }))
				throw ToolError(FileError, fmt::format(Messages::configOfNone, path, fullId, fullId));
		}
	}

	std::unique_ptr<Properties> readConfiguration(const std::string& path, const char* message)
	{
		const auto refuse = [&](const std::string& reason) {
			return ToolError(FileError, fmt::format(fmt::runtime(message ? message : Messages::readConfig), path, reason));
		};
		std::string error;
		std::unique_ptr<Properties> config;
		if (const std::optional<std::string> bytes = readFifo(path))
		{
			if (bytes->empty())
				throw refuse(Messages::fifoNoWriter);
			std::istringstream in(*bytes);
			config = Properties::readXml(in, path, &error);
		}
		else
			config = Properties::readXmlFile(path, &error);
		if (!config)
			throw refuse(error);
		return config;
	}

	void applyConfiguration(Configurable& target, const Properties& config, const std::string& path,
	                        const std::string& what)
	{
		const int errorsBefore = ToolLog::errorCount();
		try
		{
			target.configure(&config);
		}
		catch (const std::exception& e)
		{
			throw ToolError(FileError, fmt::format(Messages::configThrew, path, what, e.what()));
		}
		if (ToolLog::errorCount() != errorsBefore)
			throw ToolError(FileError, fmt::format(Messages::configRefused, path, what));
	}

	void checkAlgorithmConfiguration(const Algorithm& algorithm, const Properties& config, const std::string& path,
	                                 const std::string& fullId)
	{
		// What the algorithm writes is what it reads (parameters and blocks of its own, such as
		// an inner algorithm's configuration); older parameter names are read too.
		Properties own;
		algorithm.configuration(&own);
		const std::vector<ParameterBase*> parameters = algorithm.parameters();
		const auto parameterOf = [&](const std::string& key) -> const ParameterBase* {
			for (const ParameterBase* parameter : parameters)
			{
				const std::vector<std::string>& old = parameter->deprecatedNames();
				if (parameter->name() == key || std::find(old.begin(), old.end(), key) != old.end())
					return parameter;
			}
			return nullptr;
		};

		refuseAnothersConfiguration(config, path, fullId, [&](const std::string& key) {
			return parameterOf(key) || own.contains(key);
		}, [&](const std::string& block) { return own.subProperties(block) != nullptr; });

		std::string refusals;
		for (const std::string& key : config.paramKeys())
		{
			const ParameterBase* parameter = parameterOf(key);
			if (!parameter && !own.contains(key))
				Log::write(Log::Warning, "velquari", Messages::unknownKey, path, key, fullId);
			else if (parameter)
				if (const std::optional<std::string> why = refusal(*parameter, key, *config.paramText(key)))
					refusals += *why;
		}
		for (const Properties* block : config.subPropertiesList())
			if (!own.subProperties(block->name()))
				Log::write(Log::Warning, "velquari", Messages::unknownBlock, path, block->name(), fullId);
		if (!refusals.empty())
			throw ToolError(FileError, fmt::format(Messages::configValues, path, fullId, refusals));
	}
}
