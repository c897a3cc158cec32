#pragma once

#include <velquari/Lib/OutputFile.h>
#include <velquari/Lib/SharedImageSet.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Velquari
{
	/// Writes an image file (".qxf", see ImageFile.h) image by image as the images come, for
	/// recordings longer than memory holds: the samples of each image go to the file at once;
	/// what stays in memory until `finish` is a few numbers per image and each distinct set of
	/// image components once (the frames of a stream share a few).
	///
	/// The header comes first in the file, so room is kept for it before the samples: enough for
	/// `expectedImages` images like the first one (fewer when the disk holds fewer; the room not
	/// used stays a hole in the file). A header that outgrows it moves the samples once, at
	/// `finish`. The file goes to its path only in `finish` (through `OutputFile`: an
	/// existing regular file is replaced only then, nothing else is ever replaced); it needs a
	/// regular file or a new path, since the header is written last.
	///
	/// Not thread-safe: one thread at a time.
	class ImageFileRecorder
	{
	public:
		ImageFileRecorder();
		~ImageFileRecorder();
		ImageFileRecorder(const ImageFileRecorder&) = delete;
		ImageFileRecorder& operator=(const ImageFileRecorder&) = delete;

		/// Starts the file; false with the reason when it cannot be made.
		bool open(const std::string& path, std::uint64_t expectedImages, std::string* error = nullptr);
		/// Writes the samples of `image` (with its components, stamped `timestamp` s); false with
		/// the reason when they could not be written, and then the recording is abandoned.
		bool append(const SharedImage& image, double timestamp, std::string* error = nullptr);
		/// Writes the header (kind, modality, name, selection, properties and components of
		/// `fields`, whose images are not written; then those appended) and puts the file in place.
		bool finish(const SharedImageSet& fields, std::string* error = nullptr);
		/// Drops the recording and the file it made.
		void abandon();

		bool isOpen() const { return m_open; }
		/// Images appended so far.
		std::uint64_t images() const;

	private:
		struct Recording;
		bool fail(std::string* error, const std::string& message);
		/// After a failure whose reason is already given.
		bool dropAfterFailure();
		/// Moves the samples written after the room kept to start at `dataStart` instead.
		bool moveSamples(std::uint64_t dataStart, std::string* error);

		OutputFile m_file;
		bool m_open = false;
		std::unique_ptr<Recording> m_recording;
	};
}
