#pragma once

#include <velquari/Core/OutputFile.h>
#include <velquari/Lib/SharedImageSet.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Velquari
{
	namespace detail::ImageFileRecords
	{
		struct Entry;
	}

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
	/// regular file or a new path, since the header is written last. Until then the file starts
	/// with `ImageFile::unfinishedMagic`, so that one left behind (the process was killed) is
	/// recognised as an unfinished recording.
	///
	/// A write that fails (a full disk) loses only the image it was writing: the recording takes
	/// no more images, and `finish` still writes those appended before, dropping the latest of
	/// them when the header does not fit otherwise.
	///
	/// A resumable recording (`openResumable`) loses no image once appended, whatever happens
	/// next: before its samples, each image gets a record of what the header will say of it, so
	/// that a file left unfinished (the process was killed, or `finish` failed) can be finished
	/// later by `recover`. Its room is sized for every image the disk can hold, and the disk
	/// blocks of the header are taken as the images come, so `finish` writes only the header
	/// and never moves samples nor drops images; the samples go to disk as they come, so that
	/// its flush has little left to do. When `finish` fails all the same, or the
	/// recorder goes without `finish` or `abandon`, the file is left where it is (`keptPartial`).
	///
	/// Not thread-safe: one thread at a time.
	class ImageFileRecorder
	{
	public:
		/// Why `recover` refuses a complete image file under a name of its own.
		static constexpr const char* finishedFileMessage = "it is a finished image file: there is nothing to recover";

		ImageFileRecorder();
		~ImageFileRecorder();
		ImageFileRecorder(const ImageFileRecorder&) = delete;
		ImageFileRecorder& operator=(const ImageFileRecorder&) = delete;

		/// Starts the file; false with the reason when it cannot be made.
		bool open(const std::string& path, std::uint64_t expectedImages, std::string* error = nullptr);
		/// Starts a resumable recording of a set with the fields of `fields` (kind, modality, name,
		/// selection, properties and components; not its images), which `finish` may update.
		bool openResumable(const std::string& path, const SharedImageSet& fields, std::string* error = nullptr);
		bool openResumable(const OutputTarget& target, const SharedImageSet& fields, std::string* error = nullptr);
		/// Finishes `partial`, a resumable recording left unfinished, in place and puts it at `path`,
		/// which must not exist (nothing is replaced) and must be on its file system; `images` gets
		/// the images it holds: every one whose record and samples are whole. A record a reader
		/// would refuse (damage) refuses the recording, naming the image and the reason; the file
		/// is read back before it is put in place. See `OutputFile::resume` for the `partial`s taken
		/// up: never another user's, nor one still being recorded. A failure leaves `partial` as it
		/// was, to be tried again (when the disk has room for the header). A complete image file is only put in place under
		/// the name of a recording being written ("NAME.partial", see `siblingTarget`): its finish
		/// ended before the move. Any other is refused with `finishedFileMessage`.
		bool recover(const std::string& partial, const std::string& path, std::uint64_t* images, std::string* error = nullptr);
		/// `open` for the file `target` was resolved to (see OutputFile).
		bool open(const OutputTarget& target, std::uint64_t expectedImages, std::string* error = nullptr);
		/// Writes the samples of `image` (with its components, stamped `timestamp` s); false with
		/// the reason when they could not be written, and then the recording takes no more
		/// images: `finish` keeps those before, `abandon` drops them.
		bool append(const SharedImage& image, double timestamp, std::string* error = nullptr);
		/// Writes the header (kind, modality, name, selection, properties and components of
		/// `fields`, whose images are not written; then those appended) and puts the file in place.
		/// When the disk has no room for the header, the latest images go until it fits (see
		/// `images`); when none is left then, or on any other failure, the recording is abandoned.
		bool finish(const SharedImageSet& fields, std::string* error = nullptr);
		/// `finish` with the samples right after the header, so that the file holds the bytes
		/// `writeImageSet` makes of the same set; costs one move of the samples unless the room
		/// kept is just what the header needs.
		bool finishCompact(const SharedImageSet& fields, std::string* error = nullptr);
		/// Drops the recording and the file it made.
		void abandon();

		bool isOpen() const { return m_open; }
		/// Images appended so far (after `finish`: those in the file).
		std::uint64_t images() const;
		/// Whether a failed `append` ended the recording early.
		bool stoppedEarly() const { return m_stoppedEarly; }
		/// After a resumable recording failed to finish: the unfinished file it left, and the
		/// images it holds; empty when none was left.
		const std::string& keptPartial() const { return m_keptPartial; }
		std::uint64_t keptImages() const { return m_keptImages; }

	private:
		struct Recording;
		bool fail(std::string* error, const std::string& message);
		/// After a failure whose reason is already given: a resumable recording is left as it is,
		/// any other abandoned.
		bool dropAfterFailure();
		/// Puts the finished file in place and closes the recording; a failure drops it as above.
		bool commitFinished(std::string* error);
		bool finish(const SharedImageSet& fields, bool compact, std::string* error);
		/// Writes the header of the recording's plan and puts the file in place.
		bool finishPlan(bool compact, std::string* error);
		/// After a failed append: the recording keeps the images before and takes no more.
		bool stopAfterFailure();
		/// Decides the room kept for the header from the first image.
		void keepRoom(const SharedImage& first);
		/// Writes a record where the next image goes; what follows it starts aligned after it.
		bool writeRecord(const char* magic, const std::string& xml, std::string* error);
		/// Whether the header still fits its room with the latest image, its samples at `offset`;
		/// takes the disk blocks the header will need.
		bool roomFor(const detail::ImageFileRecords::Entry& entry, std::uint64_t offset, std::string* error);
		/// Writes the prefix and the header (`compact`: the samples right after it); `moved` tells
		/// whether samples were moved meanwhile.
		bool writeHeader(bool compact, std::string* error, bool& moved);
		/// Drops the latest image and cuts the file after the one before; false when none is left.
		bool dropLatestImage();
		/// `recover`'s finish of an unfinished recording: the header written and read back; what
		/// a reader refuses is refused with the reason, the file as it was.
		bool finishRecovered(std::string* error);
		/// The images a reader finds in the file written (`name` before its messages); nothing
		/// with the reason when it refuses the file, or an image's samples differ from its record.
		std::optional<std::uint64_t> readBack(const std::string& name, std::string* error);
		struct SavedBytes
		{
			std::uint64_t offset = 0;
			std::string bytes;
		};
		/// The bytes of the header's room that are not zeros (and the prefix), to put them back.
		bool saveRoom(std::vector<SavedBytes>& saved, std::string* error);
		bool restoreRoom(const std::vector<SavedBytes>& saved, std::string* error);
		/// Moves the samples written after the room kept to start at `dataStart` instead.
		bool moveSamples(std::uint64_t dataStart, std::string* error, bool& moved);

		OutputFile m_file;
		bool m_open = false;
		bool m_stoppedEarly = false;
		/// What `images` reports once the recording is finished.
		std::uint64_t m_finishedImages = 0;
		std::string m_keptPartial;
		std::uint64_t m_keptImages = 0;
		std::unique_ptr<Recording> m_recording;
	};
}
