#include "simulation/SimusCache.h"

#include "simulation/Messages.h"
#include "simulation/SimusCacheFiles.h"
#include "simulation/SimusCacheFolders.h"

#include <velquari/Core/Log.h>
#include <velquari/Core/OutputFile.h>
#include <velquari/Core/PluginManager.h>
#include <velquari/Core/PropertiesIO.h>
#include <velquari/Core/Version.h>
#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/ImageFileReader.h>
#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <type_traits>

#include <unistd.h>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* logCategory = Simulation::messages::logCategory;
		/// The id under which the plug-in library lists its plug-in object.
		constexpr const char* pluginId = "Velquari.Quorvane";
		/// 14 days in 100 ns ticks.
		constexpr std::int64_t maximumAgeTicks = 12096000000000;

		/// The names of an entry's two files in its version folder.
		struct EntryNames
		{
			std::string image;
			std::string parametrization;
		};

		EntryNames entryNames(const std::string& key) { return {key + "_simus.qxf", key + "_parametrization.xml"}; }

		constexpr const char* productFolder = "Quorvane";
		constexpr const char* rootFolder = "SimulatedChannnelDataStream_cache";
		/// The entries are for the user alone, as their folders are.
		constexpr unsigned kEntryMode = 0600;

		/// The user's own folder in the temporary folder.
		std::string userFolder() { return "Velquari-" + std::to_string(::geteuid()); }

		/// The cache's folders below the temporary folder, down to the root or the version folder.
		std::vector<std::string> cacheLevels(bool withVersion)
		{
			std::vector<std::string> levels{userFolder(), productFolder, rootFolder};
			if (withVersion)
				levels.push_back(pluginVersionText());
			return levels;
		}

		/// Seconds since 1970 before which an entry is too old to keep.
		std::int64_t oldestKeptSeconds()
		{
			using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
			const std::int64_t nowTicks =
			    std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
			return (nowTicks - maximumAgeTicks) / 10000000;
		}

		std::function<void()>& checkedHook()
		{
			static std::function<void()> hook;
			return hook;
		}

		/// The cache's root and current version folders, made when missing, checked and held open:
		/// every entry is reached through `version`, whatever becomes of their paths meanwhile.
		struct CacheFolders
		{
			Simulation::CheckedFolder root;
			Simulation::CheckedFolder version;
			/// Why the cache is not used (the version folder is then invalid).
			std::optional<std::string> refusal;
		};

		CacheFolders openCacheFolders()
		{
			CacheFolders folders;
			folders.root = Simulation::openCheckedFolders(Filesystem::tempDirectory().string(), cacheLevels(false), true);
			if (folders.root.folder.valid())
				folders.version = Simulation::openCheckedFolder(folders.root, pluginVersionText(), true);
			const Simulation::CheckedFolder& last = folders.root.folder.valid() ? folders.version : folders.root;
			if (!last.folder.valid())
				folders.refusal = fmt::format(Simulation::messages::simusCacheNotUsed, last.path, last.problem);
			else if (checkedHook())
				checkedHook()();
			return folders;
		}

		/// Removes the version folders of other plug-in versions and the current version's entries
		/// that are 14 days old or older.
		void maintain(const CacheFolders& folders)
		{
			const std::string version = pluginVersionText();
			// Folders are told apart by their whole name: a version text can be part of another one
			// ("1.0.0" of "11.0.0").
			for (const std::string& name : Simulation::entryNames(folders.root.folder))
				if (name != version && Simulation::isVersionFolderName(name))
					Simulation::removeVersionFolder(folders.root.folder, name);
			Simulation::removeEntriesModifiedBefore(folders.version.folder, oldestKeptSeconds());
		}

		/// Removes both files of an entry.
		void removeEntryFiles(const Descriptor& folder, const EntryNames& names)
		{
			Simulation::removeEntry(folder, names.image);
			Simulation::removeEntry(folder, names.parametrization);
		}

		/// The stored parametrization of the open file, or null (logged) when it cannot be read; it
		/// is read only up to a size that a text like `current` can have.
		std::unique_ptr<Properties> readStoredParametrization(const Descriptor& file,
		                                                      const std::string& current)
		{
			const std::uint64_t limit =
			    std::min<std::uint64_t>(Properties::maxXmlFileBytes, 2 * std::uint64_t(current.size()) + 65536);
			const std::optional<std::string> text = Simulation::readEntry(file, limit);
			std::unique_ptr<Properties> stored = text ? Properties::fromXml(*text) : nullptr;
			if (!stored)
				Log::write(Log::Debug, logCategory, "Could not load the parametrization file for the simulation result");
			return stored;
		}
	}

	void setSimusCacheCheckedHook(std::function<void()> hook) { checkedHook() = std::move(hook); }

	Filesystem::Directory simusCacheRootDirectory()
	{
		return Filesystem::Directory(Filesystem::tempDirectory() / userFolder() / productFolder / rootFolder);
	}

	Filesystem::Directory simusCacheDirectory()
	{
		return Filesystem::Directory(simusCacheRootDirectory().path() / pluginVersionText());
	}

	std::optional<std::string> simusCacheRefusal() { return openCacheFolders().refusal; }

	std::string pluginVersionText()
	{
		for (const PluginManager::Entry& entry : PluginManager::get())
			if (entry.state == PluginManager::Initialized && entry.id == pluginId && entry.plugin)
				return entry.plugin->version().toString();
		return Utils::Version(0, 0, 0, std::string(), std::string()).toString();
	}

	void maintainSimusCache()
	{
		// Only a cache that may be used is kept up, down to the current version's folder.
		const CacheFolders folders = openCacheFolders();
		if (!folders.refusal)
			maintain(folders);
	}

	void removeSimusCache()
	{
		std::vector<std::string> levels = cacheLevels(false);
		levels.pop_back();
		const Simulation::CheckedFolder product =
		    Simulation::openCheckedFolders(Filesystem::tempDirectory().string(), levels, false);
		if (!product.folder.valid())
			return;
		const Simulation::CheckedFolder root = Simulation::openCheckedFolder(product, rootFolder, false);
		if (!root.folder.valid())
			return;
		if (checkedHook())
			checkedHook()();
		for (const std::string& name : Simulation::entryNames(root.folder))
			if (Simulation::isVersionFolderName(name))
				Simulation::removeVersionFolder(root.folder, name);
		Simulation::removeEmptyFolder(product.folder, rootFolder);
	}

	Properties simusParametrization(const FrameAcquisition& frameAcquisition, const ChannelDataLayout& layout,
	                                const std::vector<Eigen::Vector3d>& scatterers,
	                                const std::vector<Eigen::Vector3d>& offsets)
	{
		Properties parametrization;
		frameAcquisition.configuration(parametrization.addSubProperties("sequence"));
		layout.configuration(parametrization.addSubProperties("layout"));
		parametrization.setParam("scattererPositions", scatterers);
		parametrization.setParam("scattererOffsets", offsets);
		return parametrization;
	}

	std::optional<std::string> serializeSimusParametrization(const FrameAcquisition& frameAcquisition,
	                                                         const ChannelDataLayout& layout,
	                                                         const std::vector<Eigen::Vector3d>& scatterers,
	                                                         const std::vector<Eigen::Vector3d>& offsets)
	{
		const Properties parametrization = simusParametrization(frameAcquisition, layout, scatterers, offsets);
		std::optional<std::string> text = PropertiesIO::saveToString(parametrization, PropertiesIO::Xml, std::string());
		if (!text || text->empty())
		{
			Log::write(Log::Debug, logCategory, "Could not serialize the parameters for caching the simulation result");
			return std::nullopt;
		}
		return text;
	}

	std::uint64_t fnv1a64(std::string_view text)
	{
		std::uint64_t hash = 0xcbf29ce484222325ull;
		for (const char c : text)
		{
			hash ^= std::uint64_t(static_cast<unsigned char>(c));
			hash *= 0x100000001b3ull;
		}
		return hash;
	}

	std::optional<std::string> simusCacheKey(const FrameAcquisition& frameAcquisition, const ChannelDataLayout& layout,
	                                         const std::vector<Eigen::Vector3d>& scatterers,
	                                         const std::vector<Eigen::Vector3d>& offsets)
	{
		const std::optional<std::string> text = serializeSimusParametrization(frameAcquisition, layout, scatterers, offsets);
		if (!text)
		{
			Log::write(Log::Debug, logCategory, "Could not generate a cache file name for the simulation result");
			return std::nullopt;
		}
		return std::to_string(fnv1a64(*text));
	}

	std::unique_ptr<SharedImageSet> loadCachedSimusResult(const FrameAcquisition& frameAcquisition,
	                                                      const ChannelDataLayout& layout,
	                                                      const std::vector<Eigen::Vector3d>& scatterers,
	                                                      const std::vector<Eigen::Vector3d>& offsets)
	{
		const CacheFolders folders = openCacheFolders();
		if (folders.refusal)
			return nullptr;
		maintain(folders);
		const std::optional<std::string> text = serializeSimusParametrization(frameAcquisition, layout, scatterers, offsets);
		if (!text)
		{
			Log::write(Log::Debug, logCategory, "Could not generate a cache file name for the simulation result");
			return nullptr;
		}
		const Descriptor& folder = folders.version.folder;
		const EntryNames names = entryNames(std::to_string(fnv1a64(*text)));
		const Descriptor imageFile = Simulation::openEntry(folder, names.image);
		const Descriptor parametrizationFile = Simulation::openEntry(folder, names.parametrization);
		if (!imageFile.valid() || !parametrizationFile.valid())
			return nullptr;

		const std::unique_ptr<Properties> stored = readStoredParametrization(parametrizationFile, *text);
		if (!stored)
			return nullptr;
		const Properties current = simusParametrization(frameAcquisition, layout, scatterers, offsets);
		if (!current.compareWith(*stored, Properties::CompareExact))
		{
			Log::write(Log::Debug, logCategory, "The cached simulation result does not match the current parameters");
			removeEntryFiles(folder, names);
			return nullptr;
		}

		ImageFileReader reader;
		const std::string path = (simusCacheDirectory().path() / names.image).string();
		std::string error;
		if (!reader.openDescriptor(imageFile.get(), path, &error))
		{
			Log::write(Log::Debug, logCategory, "Could not read the cached simulation result: {}", error);
			return nullptr;
		}
		// A damaged or foreign image file must not reach the frames: a miss, simulated and stored
		// anew. Its header is checked first: samples it declares beyond the frame's are never read.
		if (reader.images() != 1 || !fitsAcquisition(reader.descriptor(0), frameAcquisition))
		{
			Log::write(Log::Debug, logCategory, "The cached simulation result does not fit the frame acquisition");
			removeEntryFiles(folder, names);
			return nullptr;
		}
		std::shared_ptr<SharedImage> image = reader.read(0, &error);
		if (!image)
		{
			Log::write(Log::Debug, logCategory, "Could not read the cached simulation result: {}", error);
			return nullptr;
		}
		auto set = std::make_unique<SharedImageSet>(reader.fields());
		set->add(std::move(image));
		set->setTimestamp(0, reader.timestamp(0));
		if (!holdsOnlyFiniteValues(*set))
		{
			Log::write(Log::Debug, logCategory, "The cached simulation result holds values that are not finite");
			removeEntryFiles(folder, names);
			return nullptr;
		}
		return set;
	}

	bool storeSimusResult(const FrameAcquisition& frameAcquisition, const ChannelDataLayout& layout,
	                      const std::vector<Eigen::Vector3d>& scatterers, const std::vector<Eigen::Vector3d>& offsets,
	                      const SharedImageSet& result)
	{
		const CacheFolders folders = openCacheFolders();
		if (folders.refusal)
			return false;
		maintain(folders);
		const std::optional<std::string> text = serializeSimusParametrization(frameAcquisition, layout, scatterers, offsets);
		if (!text)
		{
			Log::write(Log::Debug, logCategory, "Could not generate a cache file name for the simulation result");
			return true;
		}
		const Descriptor& folder = folders.version.folder;
		const EntryNames names = entryNames(std::to_string(fnv1a64(*text)));
		// Each file goes through a new one of the cache's own and a rename: a reader never sees half
		// a file, and an entry another run stored meanwhile is replaced. An entry is its two files:
		// without the image, the parametrization goes too.
		OutputTarget parametrization;
		OutputTarget image;
		if (!ownEntryTarget(folder.get(), folders.version.path, names.parametrization, kEntryMode, parametrization) ||
		    !ownEntryTarget(folder.get(), folders.version.path, names.image, kEntryMode, image))
			return false;
		if (!writeOutputFile(parametrization, text->data(), text->size()))
			return false;
		if (!writeImageSet(result, image))
		{
			Simulation::removeEntry(folder, names.parametrization);
			return false;
		}
		return true;
	}

	std::optional<std::int64_t> simusFrameSamples(const FrameAcquisition& frameAcquisition)
	{
		if (frameAcquisition.events().empty())
			return std::nullopt;
		const PulseEchoEvent::Receive& receive = frameAcquisition.events().front().receive;
		const double samples = receive.samplingFrequency * receive.endTime;
		if (!std::isfinite(samples) || samples < 1.0)
			return std::nullopt;
		return std::int64_t(std::min(samples, 1e15));
	}

	bool fitsAcquisition(const ImageDescriptor& d, const FrameAcquisition& frameAcquisition)
	{
		if (frameAcquisition.events().empty())
			return false;
		const PulseEchoEvent::Receive& receive = frameAcquisition.events().front().receive;
		const std::optional<std::int64_t> rows = simusFrameSamples(frameAcquisition);
		return d.pixelType == PixelType::Float && d.channels == 1 &&
		       d.width == receive.apertureLast - receive.apertureFirst + 1 && d.height >= 1 &&
		       (!rows || d.height <= *rows) && d.slices == int(frameAcquisition.events().size());
	}

	bool fitsAcquisition(const SharedImageSet& set, const FrameAcquisition& frameAcquisition)
	{
		return set.size() == 1 && set.get(0) && fitsAcquisition(set.get(0)->descriptor(), frameAcquisition);
	}

	bool holdsOnlyFiniteValues(const SharedImageSet& set)
	{
		for (int i = 0; i < set.size(); ++i)
		{
			const std::shared_ptr<SharedImage> image = set.get(i);
			if (!image)
				continue;
			const MemImage& mem = image->mem();
			const std::size_t count = mem.descriptor().pixelCount() * std::size_t(mem.descriptor().channels);
			bool finite = true;
			visitPixelType(mem.descriptor().pixelType, [&](auto tag) {
				using T = typename decltype(tag)::type;
				if constexpr (std::is_floating_point_v<T>)
				{
					const T* values = static_cast<const T*>(mem.data());
					for (std::size_t k = 0; k < count && finite; ++k)
						finite = std::isfinite(values[k]);
				}
			});
			if (!finite)
				return false;
		}
		return true;
	}
}
