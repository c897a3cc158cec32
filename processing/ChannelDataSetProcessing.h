#pragma once

#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/SequentialImageProcessor.h>
#include <velquari/Lib/SharedImageSet.h>

#include <functional>
#include <memory>
#include <string>

namespace Velquari
{
	class Progress;
}

namespace Velquari::US
{
	/// What the channel-data algorithms share around their own `processImage`.
	namespace ChannelDataSetProcessing
	{
		/// For a list holding one stream of channel data (kind 6): the host's executor for the
		/// algorithm registered under `displayName`. Else, for exactly one image set of channel
		/// data (modality 4) that passes `accepts`: `create(set)`. Stored in `*out` unless `out` is
		/// null; returns whether the data is compatible.
		bool createCompatible(const DataList& data, Algorithm** out, const char* displayName,
		                      bool (*accepts)(const SharedImageSet& set),
		                      Algorithm* (*create)(const SharedImageSet* set));

		/// `createCompatible` for an algorithm constructed from the set.
		template <class A>
		bool createCompatible(const DataList& data, Algorithm** out, const char* displayName,
		                      bool (*accepts)(const SharedImageSet& set))
		{
			return createCompatible(data, out, displayName, accepts,
			                        [](const SharedImageSet* set) -> Algorithm* { return new A(set); });
		}

		/// Logs `message` as an error in `category`; returns the refusal of an image: no image and
		/// no components.
		SequentialImageProcessor::Result refuse(const char* category, const std::string& message);

		/// `output` as a data list, handed over once; empty without an output.
		OwningDataList takeOutput(std::unique_ptr<SharedImageSet>& output);

		/// How one algorithm runs over a set: its messages and its own steps.
		struct Run
		{
			Run(const char* logCategory, const char* noInput, const char* imageFailed)
			    : logCategory(logCategory), noInput(noInput), imageFailed(imageFailed)
			{
			}

			/// Category of the run's messages.
			const char* logCategory;
			/// Logged when there is no input set.
			const char* noInput;
			/// Format of the message for a refused image, given its index and the image count.
			const char* imageFailed;
			/// Name of the progress task; null: no task and no cancellation.
			const char* taskName = nullptr;
			/// Whether the task reports step 0 before the first image.
			bool reportStart = false;
			/// Whether the output set takes the input set's components and properties.
			bool copySetDescription = true;
			/// Whether output image i takes the input's timestamp of image i.
			bool copyTimestamps = true;
			/// Whether each image is processed with clones of the set's components after its own.
			bool addSetComponents = true;
			/// Takes back from an image's result what was lent to the image.
			using TakeBack = std::function<void(DataComponentList& result)>;
			/// Adds what an image borrows for processing only; returns what takes it back from the
			/// image's result (empty when nothing was lent).
			std::function<TakeBack(DataComponentList& components)> lend;
			/// Adjusts the output set before the images are added.
			std::function<void(SharedImageSet& output)> prepareOutput;
			/// Adjusts the complete output set.
			std::function<void(SharedImageSet& output)> finishOutput;
		};

		/// What becomes of the set's description lent to a frame, in the frame's result.
		enum class LentDescription
		{
			/// Taken back: the result keeps only the description the frame had of its own.
			TakenBack,
			/// Left to the step, which replaces the description with that of its result.
			ReplacedByStep,
		};

		/// Lets a frame without a `FrameAcquisition` or a `ChannelDataLayout` of its own be processed
		/// with `input`'s (a file keeps one acquisition and one layout on the set for all its frames):
		/// `run` lends a copy of each that the frame lacks and the set has, and takes them back from
		/// the frame's result unless `lent` leaves them to the step.
		void lendSetDescription(const SharedImageSet* input, Run& run,
		                        LentDescription lent = LentDescription::TakenBack);

		/// Processes every image of `input` with `processor` into a new set with the input's kind,
		/// name and modality, stored in `output` (reset first). Returns the status: Success, Error
		/// (logged, no output) without an input or at the first refused image, Canceled (no output)
		/// when the task was cancelled.
		int processSet(const SharedImageSet* input, const SequentialImageProcessor& processor, Progress* progress,
		               const Run& run, std::unique_ptr<SharedImageSet>& output);
	}
}
