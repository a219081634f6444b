"""What the run gives the connector, and the connector's bounds that the checks rely on."""

import json

# The settings' origins: the web pages the connector answers with CORS, and
# the one browser extension it takes cookie pushes from.
WEB_ORIGINS = ["https://gadri.example", "https://www.gadri.example"]
EXTENSION_ID = "ghijklmnopabcdefghijklmnopabcdef"
EXTENSION_ORIGIN = f"chrome-extension://{EXTENSION_ID}"
EXTENSION_SETTINGS = f'allowed_extension_ids = ["{EXTENSION_ID}"]\n'

# The artist that every search and every draft names, as the stand-in knows it.
ARTIST = "林夜"
SELECTED = json.dumps([{"requested_name": ARTIST, "singer_id": "880001", "singer_name": ARTIST,
                        "singer_pic": "https://img.example/880001.jpg"}], ensure_ascii=False)

MAX_RUNNING_JOBS = 4     # jobs the connector runs at once; a further one is refused as busy
MAX_FINISHED_JOBS = 1000  # finished entries the connector keeps, oldest out first
HEALTH_TIMEOUT = 15      # the health check's wait for the pending list
