#pragma once

// The on-disk cache of SIMUS results: one folder per plug-in version in a folder of the user's own
// in the temp directory (see SimusCacheFolders.h for how it is reached and cleaned, and
// SimusCacheFiles.h for how its files are used through the folder as checked), two
// files per simulated parametrization (the echo image set and the parametrization it was made from),
// named after the FNV-1a hash of the parametrization's text. A result is used only when the stored
// parametrization equals the current one in full, so a hash collision cannot return wrong echoes.

#include "model/ChannelDataLayout.h"
#include "model/FrameAcquisition.h"

#include <velquari/Core/Filesystem.h>
#include <velquari/Core/Properties.h>
#include <velquari/Lib/SharedImageSet.h>

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velquari::US
{
	/// <temp directory>/Velquari-<effective user id>/Quorvane/SimulatedChannnelDataStream_cache. The
	/// temporary folder is shared by all users: the cache sits in a folder of the user's own.
	Filesystem::Directory simusCacheRootDirectory();
	/// The root folder / the plug-in version text.
	Filesystem::Directory simusCacheDirectory();
	/// The version of the plug-in object listed by the `PluginManager` as initialised under the
	/// plug-in's id "Velquari.Quorvane"; "0.0.0" when there is none.
	std::string pluginVersionText();
	/// Creates the missing folders of the version folder (mode 0700) and checks each from the
	/// user's folder in the temporary folder down: a folder, not a link, owned by the effective user
	/// and not writable by others (see SimusCacheFolders.h). Nothing when the cache may be used,
	/// else the message that says which folder is not used and why.
	std::optional<std::string> simusCacheRefusal();
	/// Removes, in a usable cache, the version folders of other plug-in versions and the current
	/// version's entries that are 14 days old or older. Only the cache's own entries go (a folder
	/// once that left it empty); links are never followed. Loading and storing do this first.
	void maintainSimusCache();
	/// Called, when set, each time the cache's folders have been checked and opened, before any
	/// entry in them is touched: from then on their paths are not used, which tests show by
	/// swapping a folder for a link there. Empty to remove it.
	void setSimusCacheCheckedHook(std::function<void()> hook);
	/// Removes the whole cache the same way: every version folder's entries, then the folders that
	/// this left empty, the root included.
	void removeSimusCache();

	/// The parametrization of one simulation: "sequence" (the frame acquisition), "layout",
	/// "scattererPositions" and "scattererOffsets".
	Properties simusParametrization(const FrameAcquisition& frameAcquisition, const ChannelDataLayout& layout,
	                                const std::vector<Eigen::Vector3d>& scatterers,
	                                const std::vector<Eigen::Vector3d>& offsets);
	/// Its text (XML), or nothing when it cannot be serialised (logged).
	std::optional<std::string> serializeSimusParametrization(const FrameAcquisition& frameAcquisition,
	                                                         const ChannelDataLayout& layout,
	                                                         const std::vector<Eigen::Vector3d>& scatterers,
	                                                         const std::vector<Eigen::Vector3d>& offsets);
	/// The 64-bit FNV-1a hash of the text's bytes.
	std::uint64_t fnv1a64(std::string_view text);
	/// The decimal FNV-1a hash of the parametrization's text, or nothing (logged).
	std::optional<std::string> simusCacheKey(const FrameAcquisition& frameAcquisition, const ChannelDataLayout& layout,
	                                         const std::vector<Eigen::Vector3d>& scatterers,
	                                         const std::vector<Eigen::Vector3d>& offsets);

	/// The fast-time samples of a frame of this acquisition, which are all the SIMUS script keeps of
	/// each event: the first event's receive sampling frequency (Hz) times its receive end time (s),
	/// whole; nothing when that is no finite count of at least one (the script then keeps them all).
	std::optional<std::int64_t> simusFrameSamples(const FrameAcquisition& frameAcquisition);
	/// Whether an image of descriptor `d` can be the echoes of this frame acquisition: float samples
	/// of one channel, a column per receiving element of the first event, from one sample up to
	/// `simusFrameSamples` and a slice per event.
	bool fitsAcquisition(const ImageDescriptor& d, const FrameAcquisition& frameAcquisition);
	/// Whether `set` can be the echoes: one image that fits as above.
	bool fitsAcquisition(const SharedImageSet& set, const FrameAcquisition& frameAcquisition);

	/// Whether every sample of the set's images is a finite number (NaN and infinities turn into
	/// the lowest integer sample of a frame and hide every echo).
	bool holdsOnlyFiniteValues(const SharedImageSet& set);

	/// The cached echoes of this parametrization, or null (also when `simusCacheRefusal` refuses the
	/// folder). A stored parametrization that differs from the current one, an image file whose
	/// header declares anything but one image that `fitsAcquisition` (checked before any sample is
	/// read), or echoes holding a value that is not finite, is a miss and its two files are removed.
	std::unique_ptr<SharedImageSet> loadCachedSimusResult(const FrameAcquisition& frameAcquisition,
	                                                      const ChannelDataLayout& layout,
	                                                      const std::vector<Eigen::Vector3d>& scatterers,
	                                                      const std::vector<Eigen::Vector3d>& offsets);
	/// Stores `result` for this parametrization (each file written whole under a temporary name and
	/// then renamed, relative to the version folder as checked and opened). Returns false when the entry could not be written whole (a read-only or full
	/// folder, or one that `simusCacheRefusal` refuses); nothing of it is left then.
	bool storeSimusResult(const FrameAcquisition& frameAcquisition, const ChannelDataLayout& layout,
	                      const std::vector<Eigen::Vector3d>& scatterers, const std::vector<Eigen::Vector3d>& offsets,
	                      const SharedImageSet& result);
}
