#pragma once

#include <velquari/Core/OutputTarget.h>
#include <velquari/Lib/SharedImageSet.h>

#include <memory>
#include <string>

namespace Velquari
{
	/// The host's image file (".qxf"): an image set with its samples, its properties and the
	/// `Properties` of its data components, so that a set of channel data round-trips exactly.
	/// The layout is documented in sdk/Lib/ImageFileFormat.md (readable with numpy in a few lines).
	///
	/// Neither function throws: failures return false or null and, when `error` is given, put a
	/// message in it. Reading recreates components through `DataComponentFactory`; a component of
	/// an unknown id, or one whose `configure` throws, is skipped with a warning in category
	/// "ImageFile" so that the rest of the set loads.
	namespace ImageFile
	{
		/// File-name extension, dot included.
		inline constexpr const char* extension = ".qxf";
		/// The first four bytes of every file.
		inline constexpr const char* magic = "QXF1";
		/// The first four bytes of a recording not finished yet (ImageFileRecorder): its header,
		/// which comes last, is missing, so it cannot be read.
		inline constexpr const char* unfinishedMagic = "QXF~";
		/// Why a reader refuses such a file.
		inline constexpr const char* unfinishedMessage =
		    "an unfinished recording (it ended before its header was written): it cannot be read";
		/// Samples of every image start at a multiple of this many bytes in the file.
		inline constexpr int alignment = 64;

		/// The shapes a file holds, with samples or without (an extent may be 0): width, height
		/// and slices at most `maxExtent` each (the longest trace of an acquisition, the largest
		/// side of a beamformed or scan-converted image), 1 to `maxChannels` channels, and at most
		/// `maxSamples` samples, an extent of 0 counted as 1, so that every index into an image
		/// fits a signed 32-bit integer and an image without samples cannot send a step over
		/// billions of positions. Readers refuse other shapes, writers do not write them.
		inline constexpr int maxExtent = 65536;
		inline constexpr int maxChannels = 64;
		inline constexpr long long maxSamples = 2147483647;
	}

	/// Writes `set` to `path`, replacing the file only once the new one is complete.
	bool writeImageSet(const SharedImageSet& set, const std::string& path, std::string* error = nullptr);
	/// Writes the file's bytes of `set` to `fd` (a file the caller opened, and later syncs, closes and
	/// names), from its current position.
	bool writeImageSetToDescriptor(const SharedImageSet& set, int fd, std::string* error = nullptr);
	/// `writeImageSet` to the file `target` was resolved to (messages name `target.given`).
	bool writeImageSet(const SharedImageSet& set, const OutputTarget& target, std::string* error = nullptr);
	/// Reads a set written by `writeImageSet` (or any writer of the documented layout).
	std::unique_ptr<SharedImageSet> readImageSet(const std::string& path, std::string* error = nullptr);
	/// `readImageSet` with the first image only (none when the file has none): the set's
	/// description and one image, whatever the number of images the file holds.
	std::unique_ptr<SharedImageSet> readFirstImage(const std::string& path, std::string* error = nullptr);

	/// In-memory forms of the two above: the bytes of a whole file.
	bool encodeImageSet(const SharedImageSet& set, std::string& bytes, std::string* error = nullptr);
	std::unique_ptr<SharedImageSet> decodeImageSet(const std::string& bytes, std::string* error = nullptr);
}
