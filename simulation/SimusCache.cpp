#include "simulation/SimusCache.h"

#include "simulation/Messages.h"
#include "simulation/SimusCacheFolders.h"

#include <velquari/Core/Log.h>
#include <velquari/Core/PluginManager.h>
#include <velquari/Core/PropertiesIO.h>
#include <velquari/Core/Version.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/Lib/VelquariFile.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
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

		struct CacheFiles
		{
			Filesystem::Path image;
			Filesystem::Path parametrization;
		};

		CacheFiles cacheFiles(const Filesystem::Directory& folder, const std::string& key)
		{
			return {folder.path() / (key + "_simus.qxf"), folder.path() / (key + "_parametrization.xml")};
		}

		constexpr const char* productFolder = "Quorvane";
		constexpr const char* rootFolder = "SimulatedChannnelDataStream_cache";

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

		void removeFiles(const CacheFiles& files)
		{
			Filesystem::File(files.image).remove();
			Filesystem::File(files.parametrization).remove();
		}
	}

	Filesystem::Directory simusCacheRootDirectory()
	{
		return Filesystem::Directory(Filesystem::tempDirectory() / userFolder() / productFolder / rootFolder);
	}

	Filesystem::Directory simusCacheDirectory()
	{
		return Filesystem::Directory(simusCacheRootDirectory().path() / pluginVersionText());
	}

	std::optional<std::string> simusCacheRefusal()
	{
		const Simulation::CheckedFolder folder =
		    Simulation::openCheckedFolders(Filesystem::tempDirectory().string(), cacheLevels(true), true);
		if (folder.folder.valid())
			return std::nullopt;
		return fmt::format(Simulation::messages::simusCacheNotUsed, folder.path, folder.problem);
	}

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
		const Simulation::CheckedFolder root =
		    Simulation::openCheckedFolders(Filesystem::tempDirectory().string(), cacheLevels(false), true);
		if (!root.folder.valid())
			return;
		const std::string version = pluginVersionText();
		const Simulation::CheckedFolder current = Simulation::openCheckedFolder(root, version, true);
		if (!current.folder.valid())
			return;
		// Folders are told apart by their whole name: a version text can be part of another one
		// ("1.0.0" of "11.0.0").
		for (const std::string& name : Simulation::entryNames(root.folder))
			if (name != version && Simulation::isVersionFolderName(name))
				Simulation::removeVersionFolder(root.folder, name);
		Simulation::removeEntriesModifiedBefore(current.folder, oldestKeptSeconds());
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
		if (simusCacheRefusal())
			return nullptr;
		maintainSimusCache();
		const std::optional<std::string> key = simusCacheKey(frameAcquisition, layout, scatterers, offsets);
		if (!key)
		{
			Log::write(Log::Debug, logCategory, "Could not generate a cache file name for the simulation result");
			return nullptr;
		}
		const CacheFiles files = cacheFiles(simusCacheDirectory(), *key);
		if (!Filesystem::File(files.image).exists() || !Filesystem::File(files.parametrization).exists())
			return nullptr;

		const std::unique_ptr<Properties> stored = PropertiesIO::loadFromXML(files.parametrization.string());
		if (!stored)
		{
			Log::write(Log::Debug, logCategory, "Could not load the parametrization file for the simulation result");
			return nullptr;
		}
		const Properties current = simusParametrization(frameAcquisition, layout, scatterers, offsets);
		if (!current.compareWith(*stored, Properties::CompareExact))
		{
			Log::write(Log::Debug, logCategory, "The cached simulation result does not match the current parameters");
			removeFiles(files);
			return nullptr;
		}

		const std::unique_ptr<OwningDataList> list = VelquariFile(files.image.string()).load(-1);
		if (!list)
			return nullptr;
		std::unique_ptr<SharedImageSet> set = list->extractFirstImage(0, 0);
		// A damaged or foreign image file must not reach the frames: a miss, simulated and stored anew.
		if (set && !fitsAcquisition(*set, frameAcquisition))
		{
			Log::write(Log::Debug, logCategory, "The cached simulation result does not fit the frame acquisition");
			removeFiles(files);
			return nullptr;
		}
		if (set && !holdsOnlyFiniteValues(*set))
		{
			Log::write(Log::Debug, logCategory, "The cached simulation result holds values that are not finite");
			removeFiles(files);
			return nullptr;
		}
		return set;
	}

	bool storeSimusResult(const FrameAcquisition& frameAcquisition, const ChannelDataLayout& layout,
	                      const std::vector<Eigen::Vector3d>& scatterers, const std::vector<Eigen::Vector3d>& offsets,
	                      const SharedImageSet& result)
	{
		if (simusCacheRefusal())
			return false;
		maintainSimusCache();
		const std::optional<std::string> key = simusCacheKey(frameAcquisition, layout, scatterers, offsets);
		if (!key)
		{
			Log::write(Log::Debug, logCategory, "Could not generate a cache file name for the simulation result");
			return true;
		}
		const CacheFiles files = cacheFiles(simusCacheDirectory(), *key);
		// Both writers go through a temporary file and a rename: a reader never sees half a file.
		// An entry is its two files: without the image, the parametrization goes too.
		if (!PropertiesIO::saveToXML(simusParametrization(frameAcquisition, layout, scatterers, offsets),
		                             files.parametrization.string(), PropertiesIO::Xml, std::string()))
			return false;
		if (!VelquariFile(files.image.string()).save(result))
		{
			Filesystem::File(files.parametrization).remove();
			return false;
		}
		return true;
	}

	bool fitsAcquisition(const SharedImageSet& set, const FrameAcquisition& frameAcquisition)
	{
		if (set.size() != 1 || !set.get(0))
			return false;
		const ImageDescriptor& d = set.get(0)->descriptor();
		const PulseEchoEvent::Receive& receive = frameAcquisition.events().front().receive;
		return d.pixelType == PixelType::Float && d.channels == 1 &&
		       d.width == receive.apertureLast - receive.apertureFirst + 1 && d.height >= 1 &&
		       d.slices == int(frameAcquisition.events().size());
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
