/*
 * Shared machinery for the channel-data algorithms. createCompatible either hands a channel-data
 * stream to the host's stream executor or builds the algorithm for a single image set. processSet
 * walks the input's images in order and passes each one, with its components, to the processor's
 * processImage. Those components are the image's own, optionally clones of the set's, and
 * optionally what run.lend adds. Each result takes back what was lent before it replaces the
 * image's components and joins a new set. Run holds each algorithm's choices; lendSetDescription
 * fills run.lend and must be called before processSet.
 */
#include "processing/ChannelDataSetProcessing.h"

#include "model/ChannelData.h"
#include "model/ChannelDataLayout.h"

#include <velquari/Core/Log.h>
#include <velquari/Lib/Progress.h>
#include <velquari/Stream/ImageStream.h>
#include <velquari/Stream/StreamAlgorithmExecutor.h>

namespace Velquari::US::ChannelDataSetProcessing
{
	namespace
	{
		// These values identify channel data when filtering the list: the modality of image sets
		// and the kind of streams.
		constexpr int kChannelDataModality = 4;
		constexpr int kChannelDataStreamKind = 6;

		/// An empty set with the description of `input` that `run` keeps.
		std::unique_ptr<SharedImageSet> emptyOutput(const SharedImageSet& input, const Run& run)
		{
			auto output = std::make_unique<SharedImageSet>();
			output->setKind(input.kind());
			output->setName(input.name());
			// Properties are copied key by key into the new set, which starts empty.
			if (run.copySetDescription)
			{
				output->components() = input.components();
				for (const auto& [key, value] : input.properties())
					output->setProperty(key, value);
			}
			return output;
		}

		/// The components image `i` is processed with; `takeBack` becomes what undoes `run.lend`.
		DataComponentList imageComponents(const SharedImageSet& input, int i, const Run& run, Run::TakeBack& takeBack)
		{
			// The image's own components come first; each set component is cloned, so the input
			// set keeps its originals.
			DataComponentList components = input.components(i);
			if (run.addSetComponents)
				for (int c = 0; c < input.components().size(); ++c)
					components.add(input.components().at(c)->clone());
			// lend runs after the set clones are added, so with addSetComponents the set's
			// acquisition is already present and nothing more is lent for it.
			if (run.lend)
				takeBack = run.lend(components);
			return components;
		}
	}

	SequentialImageProcessor::Result refuse(const char* category, const std::string& message)
	{
		Log::write(Log::Error, category, "{}", message);
		return {nullptr, DataComponentList()};
	}

	OwningDataList takeOutput(std::unique_ptr<SharedImageSet>& output)
	{
		// Moving out below leaves output null, so a second call returns an empty list.
		if (!output)
			return {};
		return OwningDataList(std::unique_ptr<Data>(std::move(output)));
	}

	bool createCompatible(const DataList& data, Algorithm** out, const char* displayName,
	                      bool (*accepts)(const SharedImageSet& set), Algorithm* (*create)(const SharedImageSet* set))
	{
		// A stream of channel data: the host's executor runs the algorithm on every frame.
		const std::vector<ImageStream*> streams = data.getImageStreams(kChannelDataStreamKind);
		// Streams are checked before sets, so one channel-data stream wins even when sets are
		// present; two streams fall through to the set check.
		if (streams.size() == 1)
		{
			if (out)
				*out = StreamAlgorithmExecutor::forStream(*streams.front(), displayName).release();
			return true;
		}
		const std::vector<SharedImageSet*> sets = data.getImages(0, kChannelDataModality);
		// With no set or with several, accepts is never called.
		if (sets.size() != 1)
			return false;
		const SharedImageSet* set = sets.front();
		const bool compatible = accepts(*set);
		if (compatible && out)
			*out = create(set);
		return compatible;
	}

	void lendSetDescription(const SharedImageSet* input, Run& run, LentDescription lent)
	{
		// The lambda keeps these as raw pointers, so the input set must keep these components for
		// as long as run.lend is used.
		const FrameAcquisition* setAcquisition = input ? input->components().findComponent<FrameAcquisition>() : nullptr;
		const ChannelDataLayout* setLayout = input ? input->components().findComponent<ChannelDataLayout>() : nullptr;
		run.lend = [setAcquisition, setLayout, lent](DataComponentList& components) -> Run::TakeBack {
			// Each part is lent only if the set has it and the frame lacks it. For example, a
			// frame with its own layout but no acquisition borrows only the set's acquisition.
			const bool lendAcquisition = setAcquisition && !isChannelData(components);
			const bool lendLayout = setLayout && !components.findComponent<ChannelDataLayout>();
			if (lendAcquisition)
				components.add(setAcquisition->cloneDerived());
			if (lendLayout)
				components.add(setLayout->cloneDerived());
			// An empty TakeBack makes processSet leave the step's components as they are.
			if ((!lendAcquisition && !lendLayout) || lent == LentDescription::ReplacedByStep)
				return {};
			// Removal is by type, so it strips whichever FrameAcquisition or ChannelDataLayout the
			// result holds, whether that is the lent copy or one the step put there.
			return [lendAcquisition, lendLayout](DataComponentList& result) {
				if (lendAcquisition)
					result.removeComponent<FrameAcquisition>();
				if (lendLayout)
					result.removeComponent<ChannelDataLayout>();
			};
		};
	}

	int processSet(const SharedImageSet* input, const SequentialImageProcessor& processor, Progress* progress,
	               const Run& run, std::unique_ptr<SharedImageSet>& output)
	{
		// Reset first so that every error or cancel path ends with no output.
		output.reset();
		if (!input)
		{
			Log::write(Log::Error, run.logCategory, "{}", run.noInput);
			return Algorithm::Error;
		}
		const int count = input->size();
		// Without a progress object or a task name there is no task, so cancellation is never
		// checked.
		Progress::Task* task = progress && run.taskName ? progress->addTask(count, run.taskName) : nullptr;
		if (task && run.reportStart)
			task->setCurrentStep(0);

		std::unique_ptr<SharedImageSet> result = emptyOutput(*input, run);
		if (run.prepareOutput)
			run.prepareOutput(*result);
		for (int i = 0; i < count; ++i)
		{
			if (task)
			{
				// Checked before each image. The partial result is dropped and output stays null.
				if (task->wasCanceled())
					return Algorithm::Canceled;
				task->incrementStep(1);
			}
			// This is fresh for each image and stays empty unless lend lent something.
			Run::TakeBack takeBack;
			const DataComponentList components = imageComponents(*input, i, run, takeBack);
			auto [image, resultComponents] = processor.processImage(input->get(i), components);
			// The first refusal stops the whole run; imageFailed receives the 0-based index i and
			// the count.
			if (!image)
			{
				Log::write(Log::Error, run.logCategory, fmt::runtime(run.imageFailed), i, count);
				return Algorithm::Error;
			}
			if (takeBack)
				takeBack(resultComponents);
			// The image's components are the result's, whatever the processor copied from the input.
			image->components() = std::move(resultComponents);
			result->add(std::move(image));
			// Index i matches the input because images are added in order and none are skipped.
			if (run.copyTimestamps)
				result->setTimestamp(i, input->timestamp(i));
		}

		// The modality is set only after every image has been added, just before finishOutput.
		result->setModality(input->modality());
		if (run.finishOutput)
			run.finishOutput(*result);
		output = std::move(result);
		return Algorithm::Success;
	}
}
