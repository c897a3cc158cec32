/*
 * Registers the ultrasound data components with the component factory under their string ids.
 */
#include <velquari/Lib/DataComponentFactory.h>
#include <velquari/US/FrameGeometryMetadata.h>
#include <velquari/US/UltrasoundComponents.h>
#include <velquari/US/UltrasoundMetadata.h>

namespace Velquari
{
	namespace
	{
		template <class T>
		void registerIfAbsent(const std::string& id)
		{
			DataComponentFactory& factory = DataComponentFactory::get();
			// Skipping ids that are already registered keeps repeated calls and earlier
			// registrations intact.
			if (!factory.contains(id))
				factory.registerComponent(id, [] { return std::make_unique<T>(); });
		}
	}

	void registerUltrasoundComponents()
	{
		registerIfAbsent<FrameGeometryMetadata>("FrameGeometryMetadata");
		registerIfAbsent<UltrasoundMetadata>("UltrasoundMetadata");
	}
}

// A global-namespace entry point that forwards to the namespaced function.
void velquariRegisterUltrasoundComponents() { Velquari::registerUltrasoundComponents(); }
