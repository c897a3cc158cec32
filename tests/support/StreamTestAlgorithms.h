#pragma once

#include <velquari/Core/Parameter.h>
#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/AlgorithmFactory.h>
#include <velquari/Lib/DataComponent.h>
#include <velquari/Lib/FactoryRegistry.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/SequentialImageProcessor.h>
#include <velquari/Lib/SharedImageSet.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>
#include <thread>

namespace Velquari::Testing
{
	/// A data component that only carries a label, to see which components reach an algorithm.
	class LabelComponent : public DataComponent<LabelComponent>
	{
	public:
		explicit LabelComponent(std::string label = {}) : label(std::move(label)) {}
		std::string id() const override { return "StreamTest.Label"; }
		bool operator==(const LabelComponent& o) const { return label == o.label; }
		std::string label;
	};

	/// Labels the sets `frames` makes: the set "set", image i "image i".
	template <class Generator>
	Generator labelledFrames(Generator frames)
	{
		return [frames](std::uint64_t frame) {
			auto set = frames(frame);
			set->components().add(std::make_unique<LabelComponent>("set"));
			for (int i = 0; i < set->size(); ++i)
				set->components(i).add(std::make_unique<LabelComponent>("image " + std::to_string(i)));
			return set;
		};
	}

	/// The labels of the `LabelComponent`s in `components`, in order; other components as "?".
	inline std::vector<std::string> labels(const DataComponentList& components)
	{
		std::vector<std::string> result;
		for (int c = 0; c < components.size(); ++c)
		{
			const auto* label = dynamic_cast<const LabelComponent*>(components.at(c));
			result.push_back(label ? label->label : "?");
		}
		return result;
	}

	/// Adds "offset" to every sample of a float image. A first sample of -1 yields no image.
	/// Hooks let tests observe or slow down `processImage`; the thread of the constructor is kept.
	class AddOffsetAlgorithm : public Algorithm, public SequentialImageProcessor
	{
	public:
		static inline std::atomic<int> instances{0};
		/// Called at the start of every `processImage` with the image and its first sample.
		static inline std::function<void(const SharedImage&, float)> onProcess;
		/// Called at the start of every `processImage` with the components it was given.
		static inline std::function<void(const DataComponentList&)> onComponents;

		explicit AddOffsetAlgorithm(const SharedImageSet* input)
		    : offset("offset", 1000.0, this), input(input), constructorThread(std::this_thread::get_id())
		{
			++instances;
		}
		~AddOffsetAlgorithm() override { --instances; }

		static bool createCompatible(const DataList& data, Algorithm** out)
		{
			const auto sets = data.getImages();
			if (data.size() != 1 || sets.size() != 1 || sets[0]->size() == 0)
				return false;
			if (out)
				*out = new AddOffsetAlgorithm(sets[0]);
			return true;
		}

		void compute() override { setStatus(Success); }

		Result processImage(std::shared_ptr<SharedImage> image, const DataComponentList& components) const override
		{
			const MemImage& in = image->mem();
			const float* samples = static_cast<const float*>(in.data());
			if (onProcess)
				onProcess(*image, samples[0]);
			if (onComponents)
				onComponents(components);
			++calls;
			if (samples[0] == -1.0f)
				return {};
			auto out = std::make_unique<TypedImage<float>>(in.descriptor());
			const float add = float(offset.value());
			for (std::size_t i = 0; i < out->size(); ++i)
				out->pointer()[i] = samples[i] + add;
			return {std::make_shared<SharedImage>(std::move(out)), components};
		}

		Parameter<double> offset;
		const SharedImageSet* input;
		const std::thread::id constructorThread;
		mutable std::atomic<int> calls{0};
	};

	/// An algorithm without `processImage`.
	class PlainAlgorithm : public Algorithm
	{
	public:
		static bool createCompatible(const DataList& data, Algorithm** out)
		{
			if (data.size() != 1)
				return false;
			if (out)
				*out = new PlainAlgorithm();
			return true;
		}
		void compute() override {}
	};

	/// Declines every input.
	class DecliningAlgorithm : public Algorithm, public SequentialImageProcessor
	{
	public:
		static bool createCompatible(const DataList&, Algorithm**) { return false; }
		void compute() override {}
		Result processImage(std::shared_ptr<SharedImage>, const DataComponentList&) const override { return {}; }
	};

	/// The test algorithms under the factory "StreamTest", registered with the host's registry
	/// for the lifetime of the object: "Add Offset", "Plain Algorithm", "Declining Algorithm".
	class StreamTestFactory : public AlgorithmFactory
	{
	public:
		StreamTestFactory() : AlgorithmFactory("StreamTest")
		{
			registerAlgorithm<AddOffsetAlgorithm>("AddOffset", "Test;Add Offset");
			registerAlgorithm<PlainAlgorithm>("Plain", "Test;Plain Algorithm");
			registerAlgorithm<DecliningAlgorithm>("Declining", "Test;Declining Algorithm");
			FactoryRegistry::instance().addAlgorithmFactory(this);
		}
		~StreamTestFactory() override { FactoryRegistry::instance().removeAlgorithmFactory(this); }
	};
}
