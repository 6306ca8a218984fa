"""A first session with the assistant's memory."""

import json

import zelk_graph as z

print(z.memory_status())
print(z.store_deployment_marker("release-2026-12"))
print("marker present:", z.check_deployment_marker("release-2026-12"))
print("other marker present:", z.check_deployment_marker("release-2027-01"))
