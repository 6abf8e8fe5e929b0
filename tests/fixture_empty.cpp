// Placeholder translation unit for an empty fixture library.
